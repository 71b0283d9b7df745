// Drives a D-Bus connection from a libuv loop.
#pragma once

#include <uv.h>

#include <cstdint>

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
// paces the loop to one turn per that many microseconds, 0 leaves the loop to block in its
// poll phase (a negative value counts as the default).
void startIdle(DBusConnection* conn, uv_loop_t* loop) noexcept;
// The pacing in force: the period of a turn in microseconds, 0 for none.
int idleSleepUs() noexcept;
// What the idle handle sleeps in a turn: what is left of the period since
// its previous sleep ended at lastWakeNs (0: none yet, a whole period).
std::uint64_t pacedSleepNs(std::uint64_t periodNs, std::uint64_t lastWakeNs,
                           std::uint64_t nowNs) noexcept;
// Any thread: makes the loop turn soon (through the wake-up async handle),
// for work handed to it; nothing before start-up installed that handle.
void wakeLoop() noexcept;
// Undo steps 18-19 and step 20 after a failed start-up. libdbus calls the
// remove functions for every watch and timeout, so their handles close.
void removeWatchAndTimeoutAdapters(DBusConnection* conn) noexcept;
void removeWakeup(DBusConnection* conn) noexcept;

// Reading time one socket event of the bus connection takes at most: what
// the socket holds is read in the same turn until it is empty or this much
// time has passed; the rest is read in the next turns. Tests change it to
// make a turn's reading independent of the machine's speed.
inline constexpr std::uint64_t kDefaultReadTurnNs = 8 * 1000 * 1000;
void setReadTurnNs(std::uint64_t ns) noexcept;

// Dispatches every message libdbus holds (loop thread).
void dispatchAll(DBusConnection* conn) noexcept;

// Number of poll handles created so far (one per polled descriptor).
int pollHandlesCreated() noexcept;

}  // namespace dlk::bus
