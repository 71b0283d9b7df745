// Connecting to the session bus, begun ahead of its turn in start-up.
//
// The connection (socket, authentication, Hello: a large part of joining the
// bus) needs nothing that start-up does before it, so it runs on a thread of
// its own beside the log set-up and the server-mode pause, and start-up
// takes the result at the connection's turn: the name is still requested,
// and everything else still happens, in start-up's order. No log line comes
// from the thread. Where no thread can be started, the connection is made
// at its turn, on start-up's own thread.
#pragma once

#include <dbus/dbus.h>
#include <pthread.h>

#include "Framework/libuvEngine/dbus_raii.h"

namespace dlk::bus {

class BusConnectAhead {
public:
    // Starts connecting (dbus_threads_init_default first).
    BusConnectAhead() noexcept;
    // Waits for a connection nobody took and releases it.
    ~BusConnectAhead();
    BusConnectAhead(const BusConnectAhead&) = delete;
    BusConnectAhead& operator=(const BusConnectAhead&) = delete;

    // The connection, waiting for it if need be; null with err set when
    // connecting failed. Taken once; a second call connects again.
    ConnectionPtr take(DBusError* err) noexcept;

private:
    static void* connectMain(void* self);
    void join() noexcept;

    pthread_t thread_{};
    bool running_ = false;
    // Written by the thread, read after joining it.
    DBusConnection* conn_ = nullptr;
    DBusError err_;
};

}  // namespace dlk::bus
