#include "tools/dlkctl/dbus_util.h"

#include <cstdlib>

#include "tools/dlkctl/cli.h"

namespace dlk::tools {

std::string errorText(const ScopedError& err) {
    return err.isSet() && *err.message() != '\0' ? err.message() : "unknown error";
}

ConnectionPtr connectSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        throw Failure("cannot reach the session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    }
    // A connection of our own, not libdbus's shared bus connection: the tool
    // closes it when done, and never shares its state with the library's.
    ScopedError err;
    ConnectionPtr c(dbus_connection_open_private(address, err.get()));
    if (!c || !dbus_bus_register(c.get(), err.get())) {
        throw Failure("cannot reach the session bus at " + std::string(address) + ": " +
                      errorText(err));
    }
    // A tool must never end the process because the daemon went away.
    dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
    return c;
}

std::string nameOwner(DBusConnection* conn, const char* busName) {
    MessagePtr call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetNameOwner"));
    if (!call ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &busName, DBUS_TYPE_INVALID)) {
        throw Failure("out of memory");
    }
    ScopedError err;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(conn, call.get(), 5000, err.get()));
    if (!reply) {
        if (err.isSet() && std::string(err.get()->name) == DBUS_ERROR_NAME_HAS_NO_OWNER) return "";
        throw Failure("the bus did not answer GetNameOwner(" + std::string(busName) +
                      "): " + errorText(err));
    }
    const char* owner = nullptr;
    if (!dbus_message_get_args(reply.get(), err.get(), DBUS_TYPE_STRING, &owner,
                               DBUS_TYPE_INVALID) ||
        owner == nullptr || owner[0] != ':') {
        return "";
    }
    return owner;
}

}  // namespace dlk::tools
