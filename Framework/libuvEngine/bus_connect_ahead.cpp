/*
 * Runs dbus_bus_get on a helper thread and passes on its connection or error. No lock guards these
 * two fields; the join makes them readable, so take and the destructor both join first.
 */
#include "Framework/libuvEngine/bus_connect_ahead.h"

#include "common/thread.h"

namespace dlk::bus {

BusConnectAhead::BusConnectAhead() noexcept {
    dbus_error_init(&err_);
    dbus_threads_init_default();
    running_ = dlk::startThread(&thread_, "dlk-bus-connect", connectMain, this) == 0;
}

BusConnectAhead::~BusConnectAhead() {
    join();
    if (conn_ != nullptr) dbus_connection_unref(conn_);
    dbus_error_free(&err_);
}

void* BusConnectAhead::connectMain(void* self) {
    auto* ahead = static_cast<BusConnectAhead*>(self);
    ahead->conn_ = dbus_bus_get(DBUS_BUS_SESSION, &ahead->err_);
    return nullptr;
}

void BusConnectAhead::join() noexcept {
    // A thread may be joined only once, and the destructor comes here again after take.
    if (!running_) return;
    (void)pthread_join(thread_, nullptr);
    running_ = false;
}

ConnectionPtr BusConnectAhead::take(DBusError* err) noexcept {
    join();
    if (conn_ == nullptr && !dbus_error_is_set(&err_)) {
        return ConnectionPtr(dbus_bus_get(DBUS_BUS_SESSION, err));  // nothing was begun
    }
    ConnectionPtr conn(conn_);
    // The caller owns the reference now, so the destructor must not release it too.
    conn_ = nullptr;
    if (dbus_error_is_set(&err_)) dbus_move_error(&err_, err);
    return conn;
}

}  // namespace dlk::bus
