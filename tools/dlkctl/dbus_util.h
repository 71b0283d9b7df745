// Owners for the libdbus objects dlkctl uses directly (the module listing
// and the monitor talk to the bus daemon itself, not through the library).
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

namespace dlk::tools {

struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError that frees itself.
class BusError {
public:
    BusError() { dbus_error_init(&e_); }
    ~BusError() { dbus_error_free(&e_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() { return &e_; }
    bool set() const { return dbus_error_is_set(&e_) != 0; }
    std::string message() const { return e_.message != nullptr ? e_.message : "unknown error"; }

private:
    DBusError e_;
};

// A private connection to the session bus, registered with the daemon.
// Throws Failure with a helpful reason when there is no reachable bus.
ConnectionPtr connectSessionBus();

// The unique name that owns `busName` now, or "" when nobody does.
// Throws Failure when the bus does not answer.
std::string nameOwner(DBusConnection* conn, const char* busName);

}  // namespace dlk::tools
