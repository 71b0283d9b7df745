// Receiving: the one D-Bus filter of the connection, the unicast and
// broadcast handlers, and polled delivery.
#pragma once

#include <dbus/dbus.h>

#include "dlk_bus.h"

namespace dlk::bus {

// Step 22 of start-up: 0 or -9.
int addMessageFilter(DBusConnection* conn, uv_loop_t* loop) noexcept;

// Handler results: 1 the message is for module code, 0 the library took it.
int DBusOnMsgWorkAPICb(BusMessage* msg) noexcept;
int DBusOnBoardcastMsgWorkCb(BusMessage* msg) noexcept;

// The filter itself (exposed for tests that feed it crafted messages).
DBusHandlerResult DBusOnMsgCb(DBusConnection* conn, DBusMessage* msg, void* data) noexcept;

// Polled delivery.
void queueMessage(const BusMessage& rec, bool isApi) noexcept;
BusMessage* getMessage() noexcept;
void msgCleanup(BusMessage* msg) noexcept;

}  // namespace dlk::bus
