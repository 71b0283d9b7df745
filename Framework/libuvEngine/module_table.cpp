/*
 * Holds the constant module table and the process's single runtime record, with lookups over the
 * first and C accessors over the second. A bus name is found by scanning the rows, while an id is
 * used directly as the index. The runtime and loop accessors count the record as ready only when
 * both its connection and its loop are set, and differ in what they return before that.
 */
#include "Framework/libuvEngine/module_table.h"

#include <uv.h>

#include <atomic>
#include <cstring>

namespace dlk::bus {

// Each row must sit at the index equal to its first field, because findModuleById does not compare
// ids: id 5 simply returns the sixth row, config. Inserting or reordering rows would hand out
// wrong identities.
const ModuleInfo g_pModInfoTable[kModuleCount] = {
    {0, "/quorvia/dlk/controller", "quorvia.dlk.controller"},
    {1, "/quorvia/dlk/alarm", "quorvia.dlk.alarm"},
    {2, "/quorvia/dlk/call", "quorvia.dlk.call"},
    {3, "/quorvia/dlk/voice_engine", "quorvia.dlk.voice_engine"},
    {4, "/quorvia/dlk/player", "quorvia.dlk.player"},
    {5, "/quorvia/dlk/config", "quorvia.dlk.config"},
    {6, "/quorvia/dlk/ota", "quorvia.dlk.ota"},
    {7, "/quorvia/dlk/wifi", "quorvia.dlk.wifi"},
    {8, "/quorvia/dlk/bt", "quorvia.dlk.bt"},
    {9, "/quorvia/dlk/kplayer", "quorvia.dlk.kplayer"},
    {10, "/quorvia/dlk/kplayerTest", "quorvia.dlk.kplayerTest"},
    {11, "/quorvia/dlk/splayer", "quorvia.dlk.splayer"},
    {12, "/quorvia/dlk/splayerTest", "quorvia.dlk.splayerTest"},
    {13, "/quorvia/dlk/light_mcu", "quorvia.dlk.light_mcu"},
    {14, "/quorvia/dlk/blukc", "quorvia.dlk.blukc"},
    {15, "/quorvia/dlk/bluekcTest", "quorvia.dlk.bluekcTest"},
    {16, "/quorvia/dlk/manufacture", "quorvia.dlk.manufacture"},
    {17, "/quorvia/dlk/btdemo", "quorvia.dlk.btdemo"},
    {18, "/quorvia/dlk/skins", "quorvia.dlk.skins"},
    {19, "/quorvia/dlk/logCtrl", "quorvia.dlk.logCtrl"},
    {20, "/quorvia/dlk/wirelessTest", "quorvia.dlk.wirelessTest"},
    {21, "/quorvia/dlk/wirelessTestDemo", "quorvia.dlk.wirelessTestDemo"},
    {22, "/quorvia/dlk/manufacture_controller", "quorvia.dlk.manufacture_controller"},
    {23, "/quorvia/dlk/wifiDemo", "quorvia.dlk.wifiDemo"},
};

LibuvDBusParam g_LibuvDBusParam{};
int g_WifiConnStatus = 0;

const ModuleInfo* findModuleByBusName(const char* pBusName) noexcept {
    if (pBusName == nullptr) return nullptr;
    for (const ModuleInfo& row : g_pModInfoTable) {
        if (std::strcmp(row.pBusName, pBusName) == 0) return &row;
    }
    return nullptr;
}

// The unsigned parameter lets one comparison cover both ends: 23 gives the last row, 24 gives
// null, and a negative number converted by the caller becomes huge and gives null too.
const ModuleInfo* findModuleById(std::uint32_t modId) noexcept {
    return modId < kModuleCount ? &g_pModInfoTable[modId] : nullptr;
}

// "quorvia.dlk.bt" gives "bt", and a name ending in a dot gives an empty string. The result points
// into the argument, so it lives only as long as that does.
const char* shortModuleName(const char* pBusName) noexcept {
    if (pBusName == nullptr) return nullptr;
    const char* dot = std::strrchr(pBusName, '.');
    return dot != nullptr ? dot + 1 : pBusName;
}

}  // namespace dlk::bus

using dlk::bus::g_LibuvDBusParam;

extern "C" {

LibuvDBusParam* DBusLibuvGetRuntime(void) noexcept {
    if (g_LibuvDBusParam.pConnection != nullptr && g_LibuvDBusParam.pLoop != nullptr) {
        return &g_LibuvDBusParam;
    }
    return nullptr;
}

uint32_t DBusLibGetModName(void) noexcept { return g_LibuvDBusParam.modId; }

// Before the record is ready this falls back to libuv's default loop, so a pointer fetched early
// may differ from one fetched later.
uv_loop_t* GetDBusDefaultLoop(void) noexcept {
    if (g_LibuvDBusParam.pConnection != nullptr && g_LibuvDBusParam.pLoop != nullptr) {
        return g_LibuvDBusParam.pLoop;
    }
    return uv_default_loop();
}

int GetCurrWIFIConnStatus(void) noexcept {
    // Written by the receive path, read by the log output thread.
    return std::atomic_ref<int>(dlk::bus::g_WifiConnStatus).load(std::memory_order_relaxed);
}

}  // extern "C"
