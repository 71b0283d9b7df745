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
inline constexpr const char* kIdleSleepKey = "Global.Loop.IdleSleepUs";
inline constexpr int kDefaultIdleSleepUs = 1000;

// Step 23: reads kIdleSleepKey; a positive value starts the idle handle that
// sleeps that many microseconds per turn, 0 leaves the loop to block in its
// poll phase (a negative value counts as the default).
void startIdle(DBusConnection* conn, uv_loop_t* loop) noexcept;
// The pacing in force: microseconds slept per turn, 0 for none.
int idleSleepUs() noexcept;
// Any thread: makes the loop turn soon (through the wake-up async handle),
// for work handed to it; nothing before start-up installed that handle.
void wakeLoop() noexcept;
// Undo steps 18-19 and step 20 after a failed start-up. libdbus calls the
// remove functions for every watch and timeout, so their handles close.
void removeWatchAndTimeoutAdapters(DBusConnection* conn) noexcept;
void removeWakeup(DBusConnection* conn) noexcept;

// Dispatches every message libdbus holds (loop thread).
void dispatchAll(DBusConnection* conn) noexcept;

// Number of poll handles created so far (one per polled descriptor).
int pollHandlesCreated() noexcept;

}  // namespace dlk::bus
