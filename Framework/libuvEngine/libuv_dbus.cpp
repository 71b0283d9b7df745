// The exported bus functions: thin, exception-free forwarders to dlk::bus.
#include "Framework/libuvEngine/receive.h"
#include "Framework/libuvEngine/send.h"
#include "Framework/libuvEngine/server_mode.h"
#include "Framework/libuvEngine/startup.h"
#include "Framework/libuvEngine/workday.h"
#include "common/c_boundary.h"
#include "dlk_bus.h"

namespace bus = dlk::bus;

extern "C" {

// The fourth parameter is unnamed and is not passed on, so a caller's value there has no effect.
// The cast gives the null fallback the same pointer type as the lambda's result.
DBusConnection* DBusWithLibuvInit(uv_loop_t* pLoop, const char* pBusName, OnDBusMsgCb pOnMsgCb,
                                  void* /*reserved*/, OnKeyEventCb pOnKeyEventCb,
                                  int* pErrno) noexcept {
    return dlk::guarded(static_cast<DBusConnection*>(nullptr), [&] {
        return bus::withLibuvInit(pLoop, pBusName, pOnMsgCb, pOnKeyEventCb, pErrno);
    });
}

int DBusWithLibuvCfgInit(void* pConfig, const char* pModName) noexcept {
    return dlk::guarded(-1, [&] { return bus::withLibuvCfgInit(pConfig, pModName); });
}

void RunUVLoop(void) noexcept {
    dlk::guarded([] { bus::runUvLoop(); });
}

// Runs without guarded, so an exception leaving setHblAutoExit would meet this noexcept and end
// the process.
int SetHBLAutoExit(int enable) noexcept { return bus::setHblAutoExit(enable); }

// The fallback is the caller's own defaultMode, so the return value alone cannot tell a caught
// failure from a genuine answer equal to it.
int GetServerModeFromCC(int defaultMode, int* pErr) noexcept {
    return dlk::guarded(defaultMode, [&] { return bus::getServerModeFromCC(defaultMode, pErr); });
}

// The two plain and the two JSON synchronous sends share -20 as their fallback.
int DBusSendToCommand(DBusConnection* pConnection, const char* pBusName, uint32_t busCmd,
                      const char* pMsg) noexcept {
    return dlk::guarded(-20,
                        [&] { return bus::sendToCommand(pConnection, pBusName, busCmd, pMsg); });
}

int DBusBoardcastCommand(DBusConnection* pConnection, uint32_t dstMask, uint32_t busCmd,
                         const char* pMsg) noexcept {
    return dlk::guarded(-20,
                        [&] { return bus::broadcastCommand(pConnection, dstMask, busCmd, pMsg); });
}

int DBusJsonSendToCommand(DBusConnection* pConnection, const char* pBusName, uint32_t busCmd,
                          uint32_t typeId, void* pStruct, int convFlag) noexcept {
    return dlk::guarded(-20, [&] {
        return bus::jsonSendToCommand(pConnection, pBusName, busCmd, typeId, pStruct, convFlag);
    });
}

int DBusJsonBoardcastCommand(DBusConnection* pConnection, uint32_t dstMask, uint32_t busCmd,
                             uint32_t typeId, void* pStruct, int convFlag) noexcept {
    return dlk::guarded(-20, [&] {
        return bus::jsonBroadcastCommand(pConnection, dstMask, busCmd, typeId, pStruct, convFlag);
    });
}

// The fallback here is 0 instead of the -20 of the synchronous sends, so one failure test does not
// fit both kinds.
int DBusJsonSendToCommandAsync(DBusConnection* pConnection, const char* pBusName, uint32_t busCmd,
                               uint32_t typeId, void* pStruct, int dataSize,
                               OnDBusSendResultCb pOnResultCb, int convFlag) noexcept {
    return dlk::guarded(0, [&] {
        return bus::jsonSendToCommandAsync(pConnection, pBusName, busCmd, typeId, pStruct, dataSize,
                                           pOnResultCb, convFlag);
    });
}

// Null does not prove that the queue is empty: it is also returned when a message callback is
// registered, when the handler consumed the message it took, or when memory ran out. A non-null
// record and its text belong to the caller, who releases both through DBusMsgCleanup.
BusMessage* DBusGetMessage(void) noexcept {
    return dlk::guarded(static_cast<BusMessage*>(nullptr), [] { return bus::getMessage(); });
}

// Accepts null. It needs no guard because msgCleanup only calls free, on the text first, since its
// pointer lives in the record.
void DBusMsgCleanup(BusMessage* pMsg) noexcept { bus::msgCleanup(pMsg); }

int CurrentIsWorkDay(int year, int day) noexcept {
    return dlk::guarded(-31, [&] { return bus::currentIsWorkDay(year, day); });
}

// A caught failure reads as 0, the same as not synced.
int IsHolidayDBSynced(void) noexcept {
    return dlk::guarded(0, [] { return bus::isHolidayDbSynced(); });
}

}  // extern "C"
