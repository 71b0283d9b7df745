// Level names, letters and console colours.
#pragma once

#include <cstdint>
#include <string_view>

namespace dlk::log {

// The letter of exactly one level ("F", "E", ... "A" for every bit), "?"
// for anything else, 0 and combinations included.
const char* levelLetter(std::uint32_t level) noexcept;

// The name of exactly one level ("LOG_Close" for 0), "Unknown" otherwise.
const char* levelName(std::uint32_t level) noexcept;

// The escape sequence that opens a coloured console line, or an empty view
// for a plain one. The tests run in order and the first match wins, so a
// level combining error and developer bits is red.
std::string_view levelColour(std::uint32_t level) noexcept;

// Closes a coloured console line.
inline constexpr std::string_view kColourReset = "\x1b[0m";

}  // namespace dlk::log
