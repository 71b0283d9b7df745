// The heartbeat daemon: one thread that watches when each module was last
// seen on the bus and reports connects and disconnects.
//
// A module is "connected" from the first HeartDaemonUpgrade (or the first
// one after a disconnect) until timeoutMs pass without one. The callback
// gets (modId, 0) on connect and (modId, 1) on disconnect, always on the
// daemon thread and never while the daemon's lock is held, so it may call
// HeartDaemonUpgrade (or anything else) itself. Connects are reported at
// once, disconnects when the timeout has passed: the thread sleeps until the
// earliest such moment and does not wake while nothing can change.
#pragma once

#include <cstdint>

#include "dlk_host.h"

namespace dlk::host {

inline constexpr int kHeartbeatDisconnected = 1;

// Starts the process's daemon once; later calls change nothing and return
// 0. -1 when timeoutMs is not positive or cb is null.
int heartbeatInit(uint32_t ownModId, int timeoutMs, HeartDaemonCb cb);
// Marks modId (0..23) seen now; -1 for another id or before heartbeatInit.
int heartbeatUpgrade(int modId);

}  // namespace dlk::host
