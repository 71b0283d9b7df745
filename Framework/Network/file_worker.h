// The thread that does the downloads' file work: chunk writes, data syncs,
// copies, renames and removals. The loop hands it tasks and never waits for
// the disk; each task's continuation runs back on the loop, in the order the
// tasks were handed over (one thread, first in first out), so the work of
// one download happens in its order without further locking.
#pragma once

#include <uv.h>

#include <cstddef>
#include <functional>

namespace dlk::net {

using FileTask = std::function<void()>;  // runs on the worker thread
using LoopTask = std::function<void()>;  // runs on the loop afterwards

// Starts the worker for this loop (thread and wake-up handle) unless it runs.
// False, with one LOG_Error line, when it cannot be started.
bool startFileWorker(uv_loop_t* loop) noexcept;

// Loop thread. Queues task; done runs on the loop once task has run (done
// may be empty). With the worker not running (the engine is stopping), both
// run at once on the calling thread.
void postFileTask(FileTask task, LoopTask done) noexcept;

// Loop thread, with the worker running. Has the worker grow the process's
// descriptor table (common/descriptor_table.h) when `transfers` transfers,
// two descriptors each (socket and file) beside the process's own, could
// come within half of the size asked for last time, so that the loop finds
// room when libcurl opens their sockets. The worker grows the table to the
// largest size asked for by the time the task runs.
void reserveDescriptorsFor(std::size_t transfers) noexcept;

// Loop thread. The worker finishes every queued task, then its thread ends
// and the continuations still due run here, in order; those may post
// further tasks, which then run at once as well. The wake-up handle closes.
void stopFileWorker() noexcept;

}  // namespace dlk::net
