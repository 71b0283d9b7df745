// Owners for the libdbus objects dlkctl uses directly (the module listing
// and the monitor talk to the bus daemon itself, not through the library).
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

#include "Framework/libuvEngine/dbus_raii.h"

namespace dlk::tools {

// A private connection is closed before its last reference goes (the
// library's ConnectionPtr only drops a reference to a shared one).
struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;
using bus::MessagePtr;
using bus::ScopedError;

// The error's text, or "unknown error" when libdbus gave none.
std::string errorText(const ScopedError& err);

// A private connection to the session bus, registered with the daemon.
// Throws Failure with a helpful reason when there is no reachable bus.
ConnectionPtr connectSessionBus();

// The unique name that owns `busName` now, or "" when nobody does.
// Throws Failure when the bus does not answer.
std::string nameOwner(DBusConnection* conn, const char* busName);

}  // namespace dlk::tools
