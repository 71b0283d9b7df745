// Joining the bus: DBusWithLibuvInit's steps, the heartbeat callback and
// the main loop.
#pragma once

#include <uv.h>

#include "dlk_bus.h"

namespace dlk::bus {

DBusConnection* withLibuvInit(uv_loop_t* pLoop, const char* pBusName, OnDBusMsgCb pOnMsgCb,
                              OnKeyEventCb pOnKeyEventCb, int* pErrno) noexcept;
int withLibuvCfgInit(void* pConfig, const char* pModName) noexcept;
int setHblAutoExit(int enable) noexcept;
// Never returns after a successful start-up; returns at once before one.
void runUvLoop() noexcept;

// The heartbeat callback handed to the host's heartbeat daemon.
void DBusDeameonCb(int modId, int status) noexcept;

}  // namespace dlk::bus
