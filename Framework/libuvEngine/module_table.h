// The fixed identity table of the device's 24 modules and the process-wide
// runtime record that start-up fills.
#pragma once

#include <cstdint>

#include "dlk_bus.h"

namespace dlk::bus {

inline constexpr std::uint32_t kModuleCount = MODULE_MAX;

// Rows 0..23 in ModuleId order (static storage, read only).
extern const ModuleInfo g_pModInfoTable[kModuleCount];

// The row whose bus name equals pBusName byte for byte (first match), or
// nullptr when pBusName is null or not in the table.
const ModuleInfo* findModuleByBusName(const char* pBusName) noexcept;

// The row of a ModuleId, or nullptr when out of range.
const ModuleInfo* findModuleById(std::uint32_t modId) noexcept;

// The text after the last '.' of a bus name (the whole name without one).
const char* shortModuleName(const char* pBusName) noexcept;

// Process-wide runtime state.
extern LibuvDBusParam g_LibuvDBusParam;
extern int g_WifiConnStatus;

}  // namespace dlk::bus
