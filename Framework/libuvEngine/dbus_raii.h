// Owners for libdbus objects: a message reference and an error record are
// released on every path out of a scope.
#pragma once

#include <dbus/dbus.h>

#include <memory>

#include "common/malloc_ptr.h"

namespace dlk::bus {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

struct ConnectionUnref {
    void operator()(DBusConnection* c) const { dbus_connection_unref(c); }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionUnref>;

struct PendingUnref {
    void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};
using PendingPtr = std::unique_ptr<DBusPendingCall, PendingUnref>;

// A DBusError that is initialised on construction and freed on destruction.
class ScopedError {
public:
    ScopedError() { dbus_error_init(&err_); }
    ~ScopedError() { dbus_error_free(&err_); }
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;

    DBusError* get() { return &err_; }
    bool isSet() const { return dbus_error_is_set(&err_) != 0; }
    const char* message() const { return err_.message != nullptr ? err_.message : ""; }
    void reset() {
        dbus_error_free(&err_);
        dbus_error_init(&err_);
    }

private:
    DBusError err_;
};

}  // namespace dlk::bus
