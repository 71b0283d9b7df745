/*
 * Maps level values to their texts: names and letters come from a table searched for an exact
 * value, colours from tests on single bits.
 */
#include "log/log_level.h"

namespace dlk::log {

namespace {

struct LevelRow {
    std::uint32_t value;
    const char* name;
    const char* letter;
};

constexpr LevelRow kLevels[] = {
    {0x0, "LOG_Close", "?"},  {0x1, "LOG_Fatal", "F"},     {0x2, "LOG_Error", "E"},
    {0x4, "LOG_Warn", "W"},   {0x8, "LOG_Debug", "D"},     {0x10, "LOG_Info", "I"},
    {0x20, "LOG_Test", "T"},  {0x40, "LOG_Call", "C"},     {0x80, "LOG_Devp", "V"},
    {0x100, "LOG_Step", "S"}, {0x200, "LOG_Unknown", "U"}, {0xFFFFFFFFu, "LOG_All", "A"},
};

// Compares whole values, so the combination 0x3 finds no row although 0x1 and 0x2 each have one.
// The pointer refers to the constant table and stays valid.
const LevelRow* findLevel(std::uint32_t level) noexcept {
    for (const LevelRow& row : kLevels) {
        if (row.value == level) return &row;
    }
    return nullptr;
}

}  // namespace

const char* levelLetter(std::uint32_t level) noexcept {
    const LevelRow* row = findLevel(level);
    return row != nullptr ? row->letter : "?";
}

const char* levelName(std::uint32_t level) noexcept {
    const LevelRow* row = findLevel(level);
    return row != nullptr ? row->name : "Unknown";
}

// Any shared bit is enough: 0x84 is yellow, as 0x204 is tested before 0x80, and LOG_All is red.
// Debug, info and step alone get no colour.
std::string_view levelColour(std::uint32_t level) noexcept {
    if (level & 0x3u) return "\x1b[31;48m\x1b[1m";    // red: fatal, error
    if (level & 0x204u) return "\x1b[33;48m\x1b[1m";  // yellow: warn, unknown
    if (level & 0x60u) return "\x1b[34;48m\x1b[1m";   // blue: test, call
    if (level & 0x80u) return "\x1b[32;48m\x1b[1m";   // green: developer
    return {};
}

}  // namespace dlk::log
