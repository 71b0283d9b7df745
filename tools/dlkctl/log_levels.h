// The library's log levels as dlkctl reads and shows them: one bit per
// level, names as the library's LogLeveToString gives them without the
// "LOG_" prefix, and the gate's rule that a record passes a mask when
// (level & mask) != 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dlk::tools {

struct LevelRow {
    std::uint32_t bit;
    const char* name;  // "Fatal" ... "Unknown"
};
inline constexpr std::uint32_t kLevelCount = 10;
extern const LevelRow kLevels[kLevelCount];
inline constexpr std::uint32_t kLevelAll = 0xFFFFFFFFu;

// LEVELS as typed: a number (decimal or 0x hex) or a comma-separated list of
// names (Fatal, Error, Warn, Debug, Info, Test, Call, Devp, Step, Unknown,
// All), any case, "LOG_" prefix allowed. Throws UsageError for anything
// else, naming what `what` is.
std::uint32_t parseLevels(std::string_view text, std::string_view what);

// "Debug,Warn" for the bits of a mask in table order, "All" for every bit,
// "none" for 0, and "+0x..." for bits that are no level.
std::string levelNames(std::uint32_t mask);

// The library's gate.
inline bool levelPasses(std::uint32_t level, std::uint32_t mask) { return (level & mask) != 0; }

}  // namespace dlk::tools
