/*
 * Converts between level masks and the words a user types or reads. parseLevels sends text that
 * starts with a digit to parseU32 and otherwise ORs together what levelByName finds for each
 * comma-separated name; levelNames goes the other way. Both directions read kLevels, so a changed
 * row there affects parsing and display together.
 */
#include "tools/dlkctl/log_levels.h"

#include <cctype>
#include <cstdio>

#include "tools/dlkctl/cli.h"
#include "tools/dlkctl/module_names.h"

namespace dlk::tools {

// clang-format off
const LevelRow kLevels[kLevelCount] = {
    {0x001, "Fatal"}, {0x002, "Error"}, {0x004, "Warn"}, {0x008, "Debug"}, {0x010, "Info"},
    {0x020, "Test"},  {0x040, "Call"},  {0x080, "Devp"}, {0x100, "Step"},  {0x200, "Unknown"},
};
// clang-format on

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for most negative values, which a plain char can hold, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::uint32_t levelByName(std::string_view part, std::string_view text, std::string_view what) {
    std::string name = lower(part);
    // The prefix is cut after lowering, so "LOG_Warn" and "log_warn" both become "warn".
    if (name.rfind("log_", 0) == 0) name = name.substr(4);
    if (name == "all") return kLevelAll;
    for (const LevelRow& l : kLevels) {
        if (name == lower(l.name)) return l.bit;
    }
    throw UsageError(std::string(what) + " '" + std::string(text) + "': unknown level '" +
                     std::string(part) +
                     "' (Fatal, Error, Warn, Debug, Info, Test, Call, Devp, Step, Unknown, All, "
                     "or a mask)");
}

}  // namespace

std::uint32_t parseLevels(std::string_view text, std::string_view what) {
    if (text.empty()) throw UsageError(std::string(what) + " is empty");
    if (std::isdigit(static_cast<unsigned char>(text[0])) != 0) return parseU32(text, what);
    std::uint32_t mask = 0;
    std::size_t start = 0;
    // "Error,Warn" gives 0x2 | 0x4 = 0x6. A trailing comma leaves an empty last part, which is
    // refused.
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string_view part = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (part.empty()) {
            throw UsageError(std::string(what) + " '" + std::string(text) + "' has an empty name");
        }
        mask |= levelByName(part, text, what);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return mask;
}

// 0x83 gives "Fatal,Error,Devp"; 0x406 gives "Error,Warn,+0x400".
std::string levelNames(std::uint32_t mask) {
    if (mask == kLevelAll) return "All";
    if (mask == 0) return "none";
    std::string out;
    std::uint32_t known = 0;
    for (const LevelRow& l : kLevels) {
        // Collected before the skip, so that known ends up with every table bit, whatever the
        // mask.
        known |= l.bit;
        if ((mask & l.bit) == 0) continue;
        if (!out.empty()) out += ",";
        out += l.name;
    }
    if (std::uint32_t rest = mask & ~known; rest != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "+0x%x", rest);
        if (!out.empty()) out += ",";
        out += buf;
    }
    return out;
}

}  // namespace dlk::tools
