// Giving a bus name request back to the daemon.
#pragma once

#include <dbus/dbus.h>

namespace dlk::bus {

// Asks the daemon to release `name` for `conn`: an owned name goes to the
// next in its queue, a queued request leaves the queue. The question waits
// at most kReleaseTimeoutMs, so a stuck daemon cannot hold start-up. A
// failure is logged once; nothing else can be done about it.
inline constexpr int kReleaseTimeoutMs = 1000;
void releaseNameRequest(DBusConnection* conn, const char* name) noexcept;

}  // namespace dlk::bus
