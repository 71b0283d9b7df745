/*
 * Turns the session's libuv loop until a signal, the timeout, a lost bus connection or stop() ends
 * the wait. The callbacks find the object through their handle's data pointer and all end in
 * finish(), which records the reason that run() returns. The session must outlive this object,
 * whose destructor still turns its loop.
 */
#include "tools/dlkctl/session_loop.h"

#include <csignal>

#include "tools/dlkctl/module_session.h"

namespace dlk::tools {

SessionLoop::SessionLoop(ModuleSession& session) : session_(session) {
    uv_loop_t* loop = session.loop();
    for (auto* h : {&sigint_, &sigterm_}) {
        uv_signal_init(loop, h->get());
        h->markInitialised();
        (*h)->data = this;
    }
    uv_signal_start(sigint_.get(), onSignal, SIGINT);
    uv_signal_start(sigterm_.get(), onSignal, SIGTERM);
    for (auto* t : {&timeout_, &busCheck_}) {
        uv_timer_init(loop, t->get());
        t->markInitialised();
        (*t)->data = this;
    }
    // By default libdbus ends the process when a shared bus connection drops, and the bus check
    // could then not report BusGone.
    dbus_connection_set_exit_on_disconnect(session.connection(), FALSE);
    // A few looks a second: the daemon's end is noticed without delay that
    // a person would see, and an idle tool costs next to nothing.
    uv_timer_start(busCheck_.get(), onBusCheck, 200, 200);
}

SessionLoop::~SessionLoop() {
    sigint_.reset();
    sigterm_.reset();
    timeout_.reset();
    busCheck_.reset();
    // Let the close callbacks free the handles.
    uv_run(session_.loop(), UV_RUN_NOWAIT);
}

SessionLoop::End SessionLoop::run(std::optional<std::uint64_t> timeoutMs) {
    // Forgets the reason of an earlier run, so a stop() made before run() does not count.
    end_.reset();
    if (timeoutMs) uv_timer_start(timeout_.get(), onTimeout, *timeoutMs, 0);
    uv_loop_t* loop = session_.loop();
    while (!end_) {
        if (uv_run(loop, UV_RUN_ONCE) == 0 && !end_) uv_run(loop, UV_RUN_NOWAIT);
    }
    uv_timer_stop(timeout_.get());
    return *end_;
}

void SessionLoop::stop() { finish(End::Stopped); }

void SessionLoop::finish(End why) {
    // The first reason wins when, say, a signal and the timeout arrive in the same turn.
    if (!end_) end_ = why;
    uv_stop(session_.loop());
}

void SessionLoop::onSignal(uv_signal_t* h, int) {
    static_cast<SessionLoop*>(h->data)->finish(End::Interrupted);
}

void SessionLoop::onTimeout(uv_timer_t* t) {
    static_cast<SessionLoop*>(t->data)->finish(End::TimedOut);
}

void SessionLoop::onBusCheck(uv_timer_t* t) {
    auto* self = static_cast<SessionLoop*>(t->data);
    if (!dbus_connection_get_is_connected(self->session_.connection())) {
        self->finish(End::BusGone);
    }
}

}  // namespace dlk::tools
