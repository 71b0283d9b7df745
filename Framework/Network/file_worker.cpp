// The downloads' file worker: one library thread ("dlk-net-files", see
// common/thread.h), a queue of tasks under one mutex and an async handle
// that brings the continuations back to the loop.
#include "Framework/Network/file_worker.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/c_boundary.h"
#include "common/descriptor_table.h"
#include "common/log_prefix.h"
#include "common/thread.h"
#include "common/uv_handle.h"

namespace dlk::net {

namespace {

struct Worker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<FileTask, LoopTask>> todo;  // guarded by m
    std::deque<LoopTask> finished;                   // guarded by m
    bool stopping = false;                           // guarded by m
    // Loop thread only:
    bool running = false;
    pthread_t thread{};
    std::unique_ptr<dlk::uv::Async> wake;
    std::size_t outstanding = 0;  // tasks whose continuation has not run yet
};

Worker& worker() noexcept {
    // Never destroyed: a continuation may be due while the process exits.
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

void* workerMain(void* /*arg*/) noexcept {
    Worker& w = worker();
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        w.cv.wait(lock, [&] { return w.stopping || !w.todo.empty(); });
        if (w.todo.empty()) break;  // stopping, and everything is done
        auto item = std::move(w.todo.front());
        w.todo.pop_front();
        lock.unlock();
        runGuarded(item.first);
        lock.lock();
        try {
            w.finished.push_back(std::move(item.second));
        } catch (...) {
            dlk::outOfMemoryExit();
        }
        // Sent under the lock: the handle is closed only after the thread
        // has been joined, which needs this lock released first.
        uv_async_send(w.wake->get());
    }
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

}  // namespace

bool startFileWorker(uv_loop_t* loop) noexcept {
    Worker& w = worker();
    if (w.running) return true;
    try {
        w.wake = std::make_unique<dlk::uv::Async>();
    } catch (...) {
        DLK_LOGE("No memory for the download file thread\n");
        return false;
    }
    if (uv_async_init(loop, w.wake->get(), fileWorkerWakeCb) != 0) {
        DLK_LOGE("The download file thread has no wake-up handle\n");
        w.wake.reset();
        return false;
    }
    w.wake->markInitialised();
    uv_unref(reinterpret_cast<uv_handle_t*>(w.wake->get()));
    {
        std::lock_guard<std::mutex> lock(w.m);
        w.stopping = false;
    }
    if (const int rc = dlk::startThread(&w.thread, "dlk-net-files", workerMain, nullptr); rc != 0) {
        DLK_LOGE("The download file thread cannot start: %s\n", std::strerror(rc));
        w.wake.reset();
        return false;
    }
    w.running = true;
    return true;
}

void postFileTask(FileTask task, LoopTask done) noexcept {
    Worker& w = worker();
    if (!w.running) {
        runGuarded(task);
        runGuarded(done);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(w.m);
        try {
            w.todo.emplace_back(std::move(task), std::move(done));
        } catch (...) {
            dlk::outOfMemoryExit();
        }
    }
    w.cv.notify_one();
    if (w.outstanding++ == 0) uv_ref(reinterpret_cast<uv_handle_t*>(w.wake->get()));
}

void reserveDescriptorsFor(std::size_t transfers) noexcept {
    // The process's own descriptors (bus, loop, log, module files) and the
    // two of every transfer, kept at most half of the table.
    constexpr std::size_t kOwn = 64;
    static std::size_t asked = 64;  // the kernel's first table
    static std::atomic<std::size_t> wanted{0};
    const std::size_t need = 2 * (kOwn + 2 * transfers);
    if (need <= asked || !worker().running) return;
    while (asked < need) asked *= 2;
    wanted.store(asked);
    postFileTask([] { dlk::reserveDescriptorTable(wanted.load()); }, nullptr);
}

void stopFileWorker() noexcept {
    Worker& w = worker();
    if (!w.running) return;
    {
        std::lock_guard<std::mutex> lock(w.m);
        w.stopping = true;
    }
    w.cv.notify_one();
    pthread_join(w.thread, nullptr);
    w.running = false;  // from here on new tasks run at once
    runFinished();
    w.outstanding = 0;
    w.wake.reset();
}

}  // namespace dlk::net
