// libuv starts the threads of its work queue itself, on the first request of
// the process, with its own stack size (8 MiB) and the scheduling policy of
// whichever thread made that request. Start-up calls this before the
// library's first request: every worker takes the library's thread name and
// the default scheduling policy from a work item of its own.
#pragma once

#include <uv.h>

namespace dlk {

inline constexpr const char* kWorkQueueThreadName = "dlk-uv-work";

// Queues one naming item per worker on `loop` (loop thread). The items wait
// for each other, briefly and with a time limit, so that each worker takes
// one; their completions run in the loop's next turns.
void adoptWorkQueueThreads(uv_loop_t* loop) noexcept;

}  // namespace dlk
