// The key-event reader: one Linux input event record per opening of the key
// device, handed to the module's key-event callback on the loop thread.
#pragma once

#include <uv.h>

namespace dlk::bus {

// Starts opening the key device (under DLK_ROOT when set) on `loop`.
void startKeyReader(uv_loop_t* loop) noexcept;

}  // namespace dlk::bus
