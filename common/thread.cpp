#include "common/thread.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace dlk {
namespace {

void setName(pthread_t id, const char* name) {
    char cut[kThreadNameMax + 1] = {};
    std::strncpy(cut, name != nullptr ? name : "dlk", kThreadNameMax);
    (void)pthread_setname_np(id, cut);
}

struct Start {
    void* (*fn)(void*);
    void* arg;
    char name[kThreadNameMax + 1];
};

// The thread names itself before its first line of work (from the thread
// itself that is one system call; naming another thread goes through /proc).
// SIGPIPE is blocked in it: a write of the library's to a pipe or socket
// whose reader has gone fails with EPIPE, which the write reports, instead
// of ending the module's process.
void* trampoline(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    (void)pthread_setname_np(pthread_self(), start->name);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    return start->fn(start->arg);
}

// True when the calling thread runs under SCHED_OTHER: its threads then
// inherit the default policy, and asking for it explicitly would only add a
// scheduler call (and a hand-over with the new thread) to every start.
bool callerHasDefaultPolicy() {
    int policy = SCHED_OTHER;
    sched_param param{};
    return pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_OTHER;
}

void* runBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        // A body that throws ends its thread only.
    }
    return nullptr;
}

}  // namespace

int startThread(pthread_t* out, const char* name, void* (*fn)(void*), void* arg) noexcept {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    sched_param param{};
    param.sched_priority = 0;
    rc = pthread_attr_setstacksize(&attr, kThreadStackBytes);
    if (rc == 0 && !callerHasDefaultPolicy()) {
        rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        if (rc == 0) rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        if (rc == 0) rc = pthread_attr_setschedparam(&attr, &param);
    }
    auto* start = new (std::nothrow) Start{fn, arg, {}};
    if (rc == 0 && start == nullptr) rc = ENOMEM;
    if (start != nullptr) std::strncpy(start->name, name != nullptr ? name : "dlk", kThreadNameMax);
    pthread_t id{};
    if (rc == 0) rc = pthread_create(&id, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return rc;
    }
    if (out != nullptr) *out = id;
    return 0;
}

void adoptThread(const char* name) noexcept {
    if (!callerHasDefaultPolicy()) {
        sched_param param{};
        param.sched_priority = 0;
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    setName(pthread_self(), name);
}

Thread::~Thread() { detach(); }

int Thread::start(const char* name, std::function<void()> body) noexcept {
    if (started_) return EBUSY;
    auto* owned = new (std::nothrow) std::function<void()>(std::move(body));
    if (owned == nullptr) return ENOMEM;
    int rc = startThread(&id_, name, runBody, owned);
    if (rc != 0) {
        delete owned;
        return rc;
    }
    started_ = true;
    return 0;
}

bool Thread::isCurrent() const noexcept {
    return started_ && pthread_equal(id_, pthread_self()) != 0;
}

void Thread::join() noexcept {
    if (!started_ || isCurrent()) return;
    (void)pthread_join(id_, nullptr);
    started_ = false;
}

void Thread::detach() noexcept {
    if (!started_) return;
    (void)pthread_detach(id_);
    started_ = false;
}

}  // namespace dlk
