// The one-off debug-flag check: when the flag file is absent, the five
// standard log levels are switched on again once the loop runs.
#pragma once

#include <uv.h>

namespace dlk::bus {

// Start-up step 14: an asynchronous existence check on `loop`.
void startDebugFlagCheck(uv_loop_t* loop) noexcept;

}  // namespace dlk::bus
