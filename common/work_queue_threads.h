// libuv starts the threads of its work queue itself, on the first request of
// the process, with its own stack size (8 MiB) and the scheduling policy of
// whichever thread made that request, and the request waits until every
// worker runs. Start-up calls this instead of making that first request
// itself: a short-lived library thread ("dlk-uv-start", default policy) makes
// it on a private loop, off the start-up path, and every worker takes the
// library's thread name and the default scheduling policy from a work item
// of its own.
#pragma once

#include <uv.h>

namespace dlk {

inline constexpr const char* kWorkQueueThreadName = "dlk-uv-work";

// Once per process; later calls do nothing. The naming items wait for each
// other, briefly and with a time limit, so that each worker takes one.
void adoptWorkQueueThreads() noexcept;

}  // namespace dlk
