#include "common/work_queue_threads.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/thread.h"
#include "dlk_host.h"

#if defined(__SANITIZE_THREAD__)
#define DLK_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DLK_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef DLK_UNDER_THREAD_SANITIZER
#define DLK_UNDER_THREAD_SANITIZER 0
#endif

namespace dlk {
namespace {

constexpr int kDefaultWorkThreads = 4;
constexpr int kMaxWorkThreads = 1024;

// libuv's own reading of the pool size (default 4, at least 1, at most 1024).
int workQueueSize() {
    const char* text = std::getenv("UV_THREADPOOL_SIZE");
    int n = text != nullptr ? std::atoi(text) : kDefaultWorkThreads;
    if (n < 1) n = 1;
    if (n > kMaxWorkThreads) n = kMaxWorkThreads;
    return n;
}

struct Meeting {
    std::mutex lock;
    std::condition_variable all;
    int expected = 0;
    int arrived = 0;
};

struct NamingItem {
    uv_work_t req{};
    std::shared_ptr<Meeting> meeting;
};

void nameWorker(uv_work_t* req) {
    adoptThread(kWorkQueueThreadName);
    Meeting& m = *static_cast<NamingItem*>(req->data)->meeting;
    std::unique_lock guard(m.lock);
    if (++m.arrived >= m.expected) {
        m.all.notify_all();
        return;
    }
    // A worker that stays busy with other work must not hold the others up
    // for long: the rest are named when they take their own item.
    m.all.wait_for(guard, std::chrono::milliseconds(100), [&] { return m.arrived >= m.expected; });
}

void releaseItem(uv_work_t* req, int) { delete static_cast<NamingItem*>(req->data); }

// libuv's own exit handler stops and joins the workers and then destroys the
// work queue's lock; a request still being made then (a module that exits
// right after start-up) would abort the process. The process's exit waits
// for the starter's requests: exit handlers registered at run time run
// before libuv's.
std::mutex g_startLock;
std::condition_variable g_startDone;
bool g_starting = false;  // guarded by g_startLock

void startFinished() {
    {
        std::lock_guard guard(g_startLock);
        g_starting = false;
    }
    g_startDone.notify_all();
}

// A child forked while the starter ran inherits g_starting (and maybe the
// lock held) but not the starter thread: its exit would wait for ever. The
// fork handler marks the child, whose exit then does not wait; the child
// has no work-queue threads of its own to protect.
std::atomic<bool> g_forkedChild{false};
std::atomic<bool> g_adopted{false};
void endForkedChild(int status, void*);
void markForkedChild() {
    g_forkedChild.store(true, std::memory_order_relaxed);
    // Registered in the child, after everything the parent registered, so it
    // runs first: no handler or destructor of the parent's state (a static
    // thread, a lock a parent thread held) runs in the child before it.
    (void)on_exit(endForkedChild, nullptr);
}

// libuv's own exit handler (a shared-library destructor) joins the work
// queue's threads. A forked child has none of them: joining the parent's
// stale ones crashes or aborts the child's exit(). So the exit of a child
// forked after start-up ends with _exit and the status exit() was given,
// after stdio was flushed, as the first exit handler of the child (on_exit,
// which receives the status, registered by the fork handler in the child).
// The parent's exit handlers and destructors are skipped in the child, as
// _exit skips them; the parent, and a child of a process that never
// started up, exit as usual.
void endForkedChild(int status, void*) {
    if (!g_forkedChild.load(std::memory_order_relaxed) || !g_adopted.load()) return;
    std::fflush(nullptr);
    _exit(status);
}

void waitForStartAtExit() {
    if (g_forkedChild.load(std::memory_order_relaxed)) return;
    std::unique_lock guard(g_startLock);
    g_startDone.wait(guard, [] { return !g_starting; });
}

// The starter thread: the first work request of the process, on a loop of
// its own that ends when the naming items are done.
void* startWorkers(void*) {
    try {
        auto loop = std::make_unique<uv_loop_t>();
        if (uv_loop_init(loop.get()) != 0) {
            startFinished();
            return nullptr;
        }
        auto meeting = std::make_shared<Meeting>();
        meeting->expected = workQueueSize();
        for (int i = 0; i < meeting->expected; ++i) {
            auto* item = new NamingItem;
            item->meeting = meeting;
            item->req.data = item;
            if (uv_queue_work(loop.get(), &item->req, nameWorker, releaseItem) != 0) {
                delete item;
                std::lock_guard guard(meeting->lock);
                --meeting->expected;
            }
        }
        startFinished();
        uv_run(loop.get(), UV_RUN_DEFAULT);
        uv_loop_close(loop.get());
    } catch (...) {
        // Without memory the workers keep libuv's defaults.
        startFinished();
    }
    return nullptr;
}

}  // namespace

bool applyWorkThreadsSetting() noexcept {
    if (std::getenv("UV_THREADPOOL_SIZE") != nullptr) return true;
    int err = 0;
    int n = CfgGetIntValueV1(kWorkThreadsKey, kDefaultWorkThreads, &err);
    if (err != 0) return err == -1;  // missing: libuv's default; wrong type: refused
    const bool inRange = n >= 1 && n <= kMaxWorkThreads;
    if (!inRange) n = kDefaultWorkThreads;
    try {
        setenv("UV_THREADPOOL_SIZE", std::to_string(n).c_str(), 0);
    } catch (...) {
        // Without memory libuv keeps its default.
    }
    return inRange;
}

void adoptWorkQueueThreads() noexcept {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    g_adopted.store(true);
    {
        std::lock_guard guard(g_startLock);
        g_starting = true;
    }
    if (pthread_atfork(nullptr, nullptr, markForkedChild) != 0 ||
        std::atexit(waitForStartAtExit) != 0) {
        startFinished();
        return;  // the workers start on the library's first request instead
    }
    pthread_t id{};
    if (startThread(&id, "dlk-uv-start", startWorkers, nullptr) == 0) {
#if DLK_UNDER_THREAD_SANITIZER
        // The starter's loop opens and closes descriptors and libuv's work
        // queue lock on its own thread; ThreadSanitizer cannot see the
        // kernel's and libuv's ordering of those against the caller, so
        // under it the caller waits for the starter.
        pthread_join(id, nullptr);
#else
        pthread_detach(id);
#endif
    } else {
        startFinished();
    }
}

}  // namespace dlk
