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

// The size of libuv's work queue, from the module's configuration:
// "Global.Loop.WorkThreads" (default 4, libuv's own; 1 to 1024). libuv reads
// it only from UV_THREADPOOL_SIZE, once, when its first work request starts
// the workers, so start-up calls this after reading the configuration and
// before any thread of the library starts: setting the environment is safe
// only while no other thread reads it. An explicit UV_THREADPOOL_SIZE wins.
// Returns false for a value out of range (the default is taken; the caller
// says so once logging runs).
inline constexpr const char* kWorkThreadsKey = "Global.Loop.WorkThreads";
bool applyWorkThreadsSetting() noexcept;

// Once per process; later calls do nothing. The naming items wait for each
// other, briefly and with a time limit, so that each worker takes one.
void adoptWorkQueueThreads() noexcept;

}  // namespace dlk
