// Owners for libuv handles, shared by the engine, the transfers and the
// alarm timers.
//
// Contract: a handle's memory is on the heap and is freed only from its
// close callback, after libuv has finished with it. An owner that is
// destroyed (or reset) closes a live handle and lets the close callback free
// it; a handle that was never initialised is freed at once. Owners can be
// neither copied nor moved, so a live handle never changes address or owner.
// Everything here runs on the loop thread of the handle.
#pragma once

#include <uv.h>

#include <new>

namespace dlk::uv {

template <class T>
class Handle {
public:
    Handle() : h_(new T{}) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;

    T* get() const { return h_; }
    T* operator->() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

    // Call after uv_*_init succeeded: from now on only uv_close frees it.
    void markInitialised() { initialised_ = true; }
    bool initialised() const { return initialised_; }

    // Closes (or frees) the handle now; the memory goes in the close callback.
    void reset() {
        if (h_ == nullptr) return;
        if (initialised_) {
            auto* handle = reinterpret_cast<uv_handle_t*>(h_);
            if (!uv_is_closing(handle)) uv_close(handle, &Handle::onClosed);
        } else {
            delete h_;
        }
        h_ = nullptr;
        initialised_ = false;
    }

private:
    static void onClosed(uv_handle_t* handle) { delete reinterpret_cast<T*>(handle); }

    T* h_;
    bool initialised_ = false;
};

using Timer = Handle<uv_timer_t>;
using Poll = Handle<uv_poll_t>;
using Async = Handle<uv_async_t>;
using Idle = Handle<uv_idle_t>;
using Check = Handle<uv_check_t>;

// Closes every handle still open on the loop and runs it until they are
// gone; returns uv_loop_close's result (0 when nothing leaked).
inline int closeAllAndDrain(uv_loop_t* loop) {
    uv_walk(
        loop,
        [](uv_handle_t* handle, void*) {
            if (!uv_is_closing(handle)) uv_close(handle, nullptr);
        },
        nullptr);
    uv_run(loop, UV_RUN_DEFAULT);
    return uv_loop_close(loop);
}

}  // namespace dlk::uv
