// The two read-only virtual-table modules over the host's skin items.
#pragma once

#include <sqlite3.h>

namespace dlk::util {

inline constexpr int kSkinRegisterFailed = -1014;

// Registers "ModuleSkin" and then "ModuleRes" on db; 0 or kSkinRegisterFailed.
int registerSkinModules(sqlite3* db) noexcept;

}  // namespace dlk::util
