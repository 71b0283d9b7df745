// Drives a D-Bus connection from a libuv loop.
#pragma once

#include <uv.h>

#include "dlk_bus.h"

namespace dlk::bus {

// Start-up steps 18 and 19: 0, -6 (watch functions) or -7 (timeout functions).
int installWatchAndTimeoutAdapters(DBusConnection* conn, uv_loop_t* loop) noexcept;
// Step 20: the wake-up async handle, the dispatch-status hook and the check
// handle that dispatches in the same turn as the read. false on failure.
bool installWakeup(DBusConnection* conn, uv_loop_t* loop) noexcept;
// Step 23: the idle handle that sleeps 1 ms per turn.
void startIdle(DBusConnection* conn, uv_loop_t* loop) noexcept;
// Undo steps 18-19 and step 20 after a failed start-up. libdbus calls the
// remove functions for every watch and timeout, so their handles close.
void removeWatchAndTimeoutAdapters(DBusConnection* conn) noexcept;
void removeWakeup(DBusConnection* conn) noexcept;

// Dispatches every message libdbus holds (loop thread).
void dispatchAll(DBusConnection* conn) noexcept;

// Number of poll handles created so far (one per polled descriptor).
int pollHandlesCreated() noexcept;

}  // namespace dlk::bus
