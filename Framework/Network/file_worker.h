// The threads that do the downloads' file work: chunk writes, data syncs,
// copies, renames and removals. The loop hands them tasks and never waits
// for the disk.
//
// Contract:
//  - Tasks go to a lane, one per download: a lane's tasks run one after
//    another, in the order they were posted, and their continuations run
//    back on the loop in that order, so the work of one download needs no
//    further locking.
//  - Lanes run side by side on a small pool (up to kFileThreads threads,
//    started one by one as lanes wait for a free thread): one destination
//    that blocks (a pipe nobody reads, a slow card, a hung mount) holds up
//    its own download only.
//  - stopFileWorker waits a bounded time for the threads to finish what is
//    queued; a thread still stuck then is left behind (one LOG_Error line),
//    and what its lane still held is never run.
#pragma once

#include <uv.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace dlk::net {

using FileTask = std::function<void()>;  // runs on a file thread
using LoopTask = std::function<void()>;  // runs on the loop afterwards

// The most threads the file work runs on.
inline constexpr std::size_t kFileThreads = 4;

// One download's queue of tasks.
struct FileLane;
using FileLanePtr = std::shared_ptr<FileLane>;
// Loop thread. A new lane; throws std::bad_alloc.
FileLanePtr newFileLane();

// Makes the threads' wake-up handle on this loop (threads start when work
// comes) unless that is done. False, with one LOG_Error line, when it
// cannot be made.
bool startFileWorker(uv_loop_t* loop) noexcept;

// Loop thread. Queues task on lane; done runs on the loop once task has run
// (done may be empty). With the worker not running (the engine is
// stopping), both run at once on the calling thread.
void postFileTask(const FileLanePtr& lane, FileTask task, LoopTask done) noexcept;

// Loop thread, with the worker running. Has a file thread grow the
// process's descriptor table (common/descriptor_table.h) when `transfers`
// transfers, two descriptors each (socket and file) beside the process's
// own, would not fit the size asked for last time, so that the loop finds
// room when it opens their files and libcurl their sockets. Growing stalls
// the descriptors opened meanwhile, so it is done seldom and far ahead: to
// the size start-up makes (common/descriptor_table.h) at the first download
// where start-up could not, later to twice the need.
void reserveDescriptorsFor(std::size_t transfers) noexcept;

// Loop thread. The threads finish every queued task (waiting at most
// kStopWaitMs for a thread stuck on its destination), then end; the
// continuations due run here, in order, and may post further tasks, which
// then run at once. The wake-up handle closes.
inline constexpr int kStopWaitMs = 2000;
void stopFileWorker() noexcept;

}  // namespace dlk::net
