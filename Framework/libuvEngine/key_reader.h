// The key-event reader: the key device kept open and watched on the loop,
// every Linux input event record in the platform's own layout handed to the
// module's key-event callback on the loop thread.
#pragma once

#include <uv.h>

namespace dlk::bus {

// Opens the key device (under DLK_ROOT when set) and watches it on `loop`.
void startKeyReader(uv_loop_t* loop) noexcept;

}  // namespace dlk::bus
