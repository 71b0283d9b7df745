#include "Framework/libuvEngine/module_table.h"

#include <uv.h>

#include <atomic>
#include <cstring>

#include "dlk_modules.h"

namespace dlk::bus {

#define DLK_MODULE_INFO_ROW_(suffix, id, shortName, busName, objPath) {id, objPath, busName},
const ModuleInfo g_pModInfoTable[kModuleCount] = {DLK_MODULE_LIST(DLK_MODULE_INFO_ROW_)};
#undef DLK_MODULE_INFO_ROW_

// Row n is ModuleId n: the list is written in ModuleId order.
namespace {
#define DLK_MODULE_ID_(suffix, id, shortName, busName, objPath) id,
constexpr std::uint32_t kListedIds[] = {DLK_MODULE_LIST(DLK_MODULE_ID_)};
#undef DLK_MODULE_ID_
constexpr bool listedInIdOrder() {
    for (std::uint32_t i = 0; i < sizeof kListedIds / sizeof kListedIds[0]; ++i) {
        if (kListedIds[i] != i) return false;
    }
    return sizeof kListedIds / sizeof kListedIds[0] == kModuleCount;
}
static_assert(listedInIdOrder(), "DLK_MODULE_LIST must hold every ModuleId once, in order");
}  // namespace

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
