// The module's outgoing messages at the end of the process.
//
// libdbus writes what fits into the socket when a message is sent and
// leaves the rest to the loop. A module that sends and then returns from
// main, calls exit() or is ended by SIGTERM would lose that rest (a 2 MiB
// message nearly whole). So the queue is written at exit (an atexit handler)
// and on SIGTERM at its default action (on the log output thread, before
// the log drain; common/term_work.h), with dbus_connection_read_write in a
// loop that ends when the queue is empty, the connection is gone or the
// process's exit budget (common/exit_budget.h, 2 s shared with the log
// drain) is used up but for kLogDrainReserve left to the drain. It never
// waits without a bound, so a stopped daemon cannot hold the exit. What is
// left unwritten is reported in one error line with its size in bytes.
#pragma once

#include <dbus/dbus.h>

#include <chrono>

namespace dlk::bus {

inline constexpr std::chrono::milliseconds kLogDrainReserve{250};

// Once per process, after a successful start-up: the exit and SIGTERM
// flush of `conn`. Only the process that started up writes: a forked child
// shares the socket and must never write the parent's messages into it.
void installExitFlush(DBusConnection* conn) noexcept;

// Writes the outgoing queue of `conn` until it is empty (true), the
// connection is gone or `until` has passed (false). Any thread.
bool flushOutgoing(DBusConnection* conn, std::chrono::steady_clock::time_point until) noexcept;

}  // namespace dlk::bus
