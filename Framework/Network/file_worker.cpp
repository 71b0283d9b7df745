// The downloads' file threads: up to kFileThreads library threads
// ("dlk-net-files", see common/thread.h) taking lanes from one ready queue
// under one mutex, and an async handle that brings the continuations back
// to the loop.
//
// A lane is in the ready queue at most once, and only while no thread runs
// one of its tasks: that is what keeps a lane's tasks in order.
#include "Framework/Network/file_worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "common/c_boundary.h"
#include "common/descriptor_table.h"
#include "common/library_log.h"
#include "common/thread.h"
#include "common/uv_handle.h"

namespace dlk::net {

struct FileLane {
    // Guarded by the worker's mutex:
    std::deque<std::pair<FileTask, LoopTask>> todo;
    bool active = false;  // in the ready queue, or one of its tasks is running
};

namespace {

struct ThreadSlot {
    pthread_t id{};
    bool exited = false;          // the thread has returned (it can be joined)
    bool left = false;            // left behind, stuck, at a shut-down
    FileLane* running = nullptr;  // the lane whose task the thread runs
};

struct Worker {
    std::mutex m;
    std::condition_variable work;     // a lane is ready, or stopping
    std::condition_variable changed;  // a thread ended (what a shut-down waits for)
    std::deque<FileLanePtr> ready;    // guarded by m
    std::deque<LoopTask> finished;    // guarded by m
    std::list<ThreadSlot> slots;      // guarded by m; never erased (left threads keep theirs)
    std::size_t threads = 0;          // guarded by m: threads started and not left or ended
    std::size_t busy = 0;             // guarded by m: of those, running a task
    bool stopping = false;            // guarded by m
    // Closed under m, so that no thread sends to a handle that is gone.
    std::unique_ptr<dlk::uv::Async> wake;
    // Loop thread only:
    bool running = false;
    std::size_t outstanding = 0;  // tasks whose continuation has not run yet
};

Worker& worker() noexcept {
    // Never destroyed: a continuation may be due while the process exits,
    // and a thread left behind at a shut-down still uses it.
    static Worker* w = new Worker;
    return *w;
}

void runGuarded(const std::function<void()>& fn) noexcept {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
        DLK_LOGE("A file task failed with an exception\n");
    }
}

void* workerMain(void* arg) noexcept {
    Worker& w = worker();
    auto* slot = static_cast<ThreadSlot*>(arg);
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        w.work.wait(lock, [&] { return w.stopping || !w.ready.empty() || slot->left; });
        if (slot->left || w.ready.empty()) break;  // stopping, and nothing is ready
        FileLanePtr lane = std::move(w.ready.front());
        w.ready.pop_front();
        auto item = std::move(lane->todo.front());
        lane->todo.pop_front();
        ++w.busy;
        slot->running = lane.get();
        lock.unlock();
        runGuarded(item.first);
        lock.lock();
        slot->running = nullptr;
        if (slot->left) {
            // The shut-down gave up on this thread: the loop no longer
            // waits for the continuation, nor for the lane's other tasks.
            lock.unlock();
            item = {};
            lane.reset();
            lock.lock();
            break;
        }
        --w.busy;
        try {
            w.finished.push_back(std::move(item.second));
            if (!lane->todo.empty()) {
                w.ready.push_back(std::move(lane));
                w.work.notify_one();
            } else {
                lane->active = false;
            }
        } catch (...) {
            dlk::outOfMemoryExit();
        }
        if (w.wake) uv_async_send(w.wake->get());
    }
    if (!slot->left) --w.threads;
    slot->exited = true;
    w.changed.notify_all();
    return nullptr;
}

void runFinished() noexcept {
    Worker& w = worker();
    std::deque<LoopTask> due;
    {
        std::lock_guard<std::mutex> lock(w.m);
        due.swap(w.finished);
    }
    for (LoopTask& done : due) {
        if (w.outstanding > 0) --w.outstanding;
        runGuarded(done);
    }
    // Only outstanding file work keeps the loop alive.
    if (w.running && w.outstanding == 0 && w.wake)
        uv_unref(reinterpret_cast<uv_handle_t*>(w.wake->get()));
}

void fileWorkerWakeCb(uv_async_t* /*handle*/) noexcept { runFinished(); }

// With m held: one more thread when a ready lane waits for a free one.
void growPool(Worker& w) noexcept {
    if (w.threads >= kFileThreads || w.ready.size() <= w.threads - w.busy) return;
    ThreadSlot* slot = nullptr;
    try {
        slot = &w.slots.emplace_back();
    } catch (...) {
        return;  // the threads there are take the lane in turn
    }
    if (const int rc = dlk::startThread(&slot->id, "dlk-net-files", workerMain, slot); rc != 0) {
        w.slots.pop_back();
        if (w.threads == 0)
            DLK_LOGE("The download file thread cannot start: %s\n", std::strerror(rc));
        return;
    }
    ++w.threads;
}

// Loop thread, with the threads gone or left: runs what the ready lanes
// still hold, each lane in order, with its continuations.
void runReadyHere(Worker& w) noexcept {
    for (;;) {
        FileLanePtr lane;
        std::pair<FileTask, LoopTask> item;
        {
            std::lock_guard<std::mutex> lock(w.m);
            if (w.ready.empty()) return;
            lane = w.ready.front();
            item = std::move(lane->todo.front());
            lane->todo.pop_front();
            if (lane->todo.empty()) {
                lane->active = false;
                w.ready.pop_front();
            }
        }
        runGuarded(item.first);
        if (w.outstanding > 0) --w.outstanding;
        runGuarded(item.second);
    }
}

}  // namespace

FileLanePtr newFileLane() { return std::make_shared<FileLane>(); }

bool startFileWorker(uv_loop_t* loop) noexcept {
    Worker& w = worker();
    if (w.running) return true;
    std::unique_ptr<dlk::uv::Async> wake;
    try {
        wake = std::make_unique<dlk::uv::Async>();
    } catch (...) {
        DLK_LOGE("No memory for the download file threads\n");
        return false;
    }
    if (uv_async_init(loop, wake->get(), fileWorkerWakeCb) != 0) {
        DLK_LOGE("The download file threads have no wake-up handle\n");
        return false;
    }
    wake->markInitialised();
    uv_unref(reinterpret_cast<uv_handle_t*>(wake->get()));
    {
        std::lock_guard<std::mutex> lock(w.m);
        w.wake = std::move(wake);
        w.stopping = false;
    }
    w.running = true;
    return true;
}

void postFileTask(const FileLanePtr& lane, FileTask task, LoopTask done) noexcept {
    Worker& w = worker();
    if (!w.running || !lane) {
        runGuarded(task);
        runGuarded(done);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(w.m);
        try {
            lane->todo.emplace_back(std::move(task), std::move(done));
            if (!lane->active) {
                lane->active = true;
                w.ready.push_back(lane);
                growPool(w);
                w.work.notify_one();
            }
        } catch (...) {
            dlk::outOfMemoryExit();
        }
    }
    if (w.outstanding++ == 0) uv_ref(reinterpret_cast<uv_handle_t*>(w.wake->get()));
}

void reserveDescriptorsFor(std::size_t transfers) noexcept {
    // The process's own descriptors (bus, loop, log, module files) and the
    // two of every transfer, with a quarter more to spare.
    constexpr std::size_t kOwn = 64;
    // Every growth of the table holds each descriptor the loop opens
    // meanwhile for a grace period of the kernel's (milliseconds; on a
    // machine whose cores are shared, a hundred of them), whichever thread
    // grows it. Start-up has made the table this size while that was free;
    // where it could not, it grows once, at the first download, and beyond
    // that to twice the need.
    constexpr std::size_t kFirst = dlk::kStartupDescriptors;
    // The kernel's first table, or what start-up made: a first download
    // then needs no file thread to grow the table.
    static std::size_t asked = std::max<std::size_t>(64, dlk::reservedDescriptors());
    static std::atomic<std::size_t> wanted{0};
    static FileLanePtr* lane = nullptr;  // never destroyed, like the worker
    const std::size_t need = (kOwn + 2 * transfers) * 5 / 4;
    if (need <= asked || !worker().running) return;
    try {
        if (lane == nullptr) lane = new FileLanePtr(newFileLane());
    } catch (...) {
        return;  // the loop grows the table itself when it must
    }
    asked = std::max(asked, kFirst);
    while (asked < 2 * need) asked *= 2;
    wanted.store(asked);
    postFileTask(
        *lane, [] { dlk::reserveDescriptorTable(wanted.load()); }, nullptr);
}

void stopFileWorker() noexcept {
    Worker& w = worker();
    if (!w.running) return;
    std::list<pthread_t> joinable;
    {
        std::unique_lock<std::mutex> lock(w.m);
        w.stopping = true;
        w.work.notify_all();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
        w.changed.wait_until(lock, deadline, [&] { return w.threads == 0; });
        for (ThreadSlot& slot : w.slots) {
            if (slot.left) continue;
            if (slot.exited) {
                joinable.push_back(slot.id);
                slot.left = true;  // joined below; never looked at again
                continue;
            }
            // Stuck in a task (a destination that does not answer): left
            // behind; its lane's other tasks are dropped with the lane.
            DLK_LOGE(
                "A download file thread is stuck on its destination; the shut-down leaves it\n");
            slot.left = true;
            --w.threads;
            if (slot.running != nullptr) slot.running->todo.clear();
            pthread_detach(slot.id);
        }
        w.work.notify_all();
    }
    for (pthread_t id : joinable) pthread_join(id, nullptr);
    w.running = false;  // from here on new tasks run at once
    runFinished();
    runReadyHere(w);
    w.outstanding = 0;
    std::lock_guard<std::mutex> lock(w.m);
    w.wake.reset();
    w.busy = 0;
}

}  // namespace dlk::net
