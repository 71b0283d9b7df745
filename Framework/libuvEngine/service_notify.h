// Talking to the service manager that started the module, when there is one.
//
// NOTIFY_SOCKET names a unix datagram socket (a path, or "@name" for the
// abstract namespace). Start-up sends "READY=1" once the bus name is owned.
// When WATCHDOG_USEC is set too (and WATCHDOG_PID, if set, is this process),
// a timer on the module's loop sends "WATCHDOG=1" every half of that
// interval: a loop that stops turning stops the pings, and the manager
// restarts the module. Without NOTIFY_SOCKET nothing is sent and no timer
// runs. A send that fails is not retried and never reaches the module.
#pragma once

#include <uv.h>

#include <cstdint>

namespace dlk::bus {

// Any thread: one datagram with `state` to NOTIFY_SOCKET; false when the
// variable is unset or unusable or the send failed.
bool notifyServiceManager(const char* state) noexcept;

// The watchdog interval in microseconds that applies to this process, 0 for none.
std::uint64_t watchdogIntervalUs() noexcept;

// Loop thread, once at start-up: READY=1 and, when asked for, the watchdog
// timer on `loop` (unreferenced: it keeps no loop alive).
void startServiceNotify(uv_loop_t* loop) noexcept;

}  // namespace dlk::bus
