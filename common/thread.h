// Threads of the library and of the reference host.
//
// Every thread they start is named (visible in ps, top and /proc as
// .../task/TID/comm), has a small stack (kThreadStackBytes; a module that
// locks its memory locks every stack in full) and runs under the default
// scheduling policy, SCHED_OTHER, whatever policy the thread that starts it
// has: a module whose loop runs under a real-time policy must not hand that
// policy to the library's background work. SIGPIPE is blocked in them: a
// write to a pipe or socket without reader fails with EPIPE there instead
// of ending the process.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace dlk {

inline constexpr std::size_t kThreadStackBytes = 256 * 1024;
// pthread_setname_np takes at most 15 characters; longer names are cut.
inline constexpr std::size_t kThreadNameMax = 15;

// Starts fn(arg) on a new thread named `name`. 0, or the error number of the
// failed step (nothing is left running then). The thread names itself
// and blocks SIGPIPE before it calls fn; it inherits the caller's policy when that is
// SCHED_OTHER and is given SCHED_OTHER explicitly otherwise.
int startThread(pthread_t* out, const char* name, void* (*fn)(void*), void* arg) noexcept;

// Moves the calling thread to SCHED_OTHER and names it (threads that libuv
// starts for its work queue get this from a first work item).
void adoptThread(const char* name) noexcept;

// An owned thread running a function object; joined or detached explicitly
// (a still joinable Thread is detached by its destructor, never joined).
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // 0 or the error number; fails with EBUSY when a thread already runs here.
    int start(const char* name, std::function<void()> body) noexcept;
    bool joinable() const noexcept { return started_; }
    // True when called on this thread itself.
    bool isCurrent() const noexcept;
    void join() noexcept;
    void detach() noexcept;

private:
    pthread_t id_{};
    bool started_ = false;
};

}  // namespace dlk
