// Sending unicast commands and broadcasts. Every call may run on any thread:
// it reads only the runtime record and the module table.
#pragma once

#include <cstdint>

#include "dlk_bus.h"

namespace dlk::bus {

// How long a send waits for the daemon's answer on whether a destination
// the owner record shows without owner is running.
inline constexpr int kOwnerQuestionTimeoutMs = 100;

int sendToCommand(DBusConnection* pConnection, const char* pBusName, std::uint32_t busCmd,
                  const char* pMsg) noexcept;
int broadcastCommand(DBusConnection* pConnection, std::uint32_t dstMask, std::uint32_t busCmd,
                     const char* pMsg) noexcept;
int jsonSendToCommand(DBusConnection* pConnection, const char* pBusName, std::uint32_t busCmd,
                      std::uint32_t typeId, void* pStruct, int convFlag) noexcept;
int jsonBroadcastCommand(DBusConnection* pConnection, std::uint32_t dstMask, std::uint32_t busCmd,
                         std::uint32_t typeId, void* pStruct, int convFlag) noexcept;
int jsonSendToCommandAsync(DBusConnection* pConnection, const char* pBusName, std::uint32_t busCmd,
                           std::uint32_t typeId, void* pStruct, int dataSize,
                           OnDBusSendResultCb pOnResultCb, int convFlag) noexcept;

// Loop thread: queues the asynchronous sends handed over by other threads.
void submitPendingAsyncSends() noexcept;
bool asyncSendsPending() noexcept;

// Test seam: makes the nth allocation (1-based) of the asynchronous send
// from now fail, to show that nothing is left behind; 0 turns it off.
void failAsyncSendAllocation(int nth) noexcept;

}  // namespace dlk::bus
