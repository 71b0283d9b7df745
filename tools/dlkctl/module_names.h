// The device's module table as dlkctl uses it (built from <dlk_modules.h>,
// the rows of the library's own table), and the parsers for what users
// type for a module: a short name ("player"), a bus name
// ("quorvia.dlk.player") or an id ("4").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dlk::tools {

inline constexpr std::uint32_t kModuleCount = 24;
inline constexpr std::uint32_t kAllModules = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaxText = 0x1FFFFF;
inline constexpr const char* kInterface = "quorvia.dlk.Tornvale";
inline constexpr const char* kBusNamePrefix = "quorvia.dlk.";

struct ModuleRow {
    std::uint32_t id;
    const char* shortName;
    const char* busName;
    const char* objPath;
};

extern const ModuleRow kModules[kModuleCount];

// The row of an id, or nullptr outside 0..23.
const ModuleRow* moduleById(std::uint32_t id);
// The row whose bus name is exactly busName, or nullptr.
const ModuleRow* moduleByBusName(std::string_view busName);

// Resolves what a user typed: exact short name, exact bus name, decimal or
// 0x id, then a case-insensitive short name. Throws UsageError naming the
// closest module when nothing matches.
const ModuleRow& resolveModule(std::string_view text);

// "player(4)" for a known id, "module 31" for anything else.
std::string moduleLabel(std::uint32_t id);

// Parses an unsigned 32-bit number in decimal or 0x hex; throws UsageError
// mentioning `what` when the text is not one.
std::uint32_t parseU32(std::string_view text, std::string_view what);

// A destination mask: a number, "all", or a comma-separated list of modules
// (names or ids), e.g. "player,alarm".
std::uint32_t parseMask(std::string_view text);

// The short names of the bits of a mask, comma-separated ("all" for every
// bit); bits above 23 are shown as "+0x...".
std::string maskNames(std::uint32_t mask);

// The meaning of the command numbers the library consumes itself, or null.
const char* libraryCommandName(std::uint32_t cmd);

}  // namespace dlk::tools
