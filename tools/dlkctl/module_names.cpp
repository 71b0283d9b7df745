/*
 * Turns what a user types for a module or a mask into table rows and bits, and turns ids, masks
 * and command numbers back into text. Both directions read one constant table that is indexed by
 * id, so a row's position and its id must agree. A mask list goes element by element through the
 * module resolver, which hands ids to the number parser. Text that cannot be resolved ends in a
 * UsageError, while the plain lookups return nullptr.
 */
#include "tools/dlkctl/module_names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dlk_modules.h"
#include "tools/dlkctl/cli.h"

namespace dlk::tools {

// The rows of <dlk_modules.h>, the library's own table, in ModuleId order.
#define DLKCTL_MODULE_ROW(suffix, id, shortName, busName, objPath) \
    {static_cast<std::uint32_t>(id), shortName, busName, objPath},
#define DLKCTL_COUNT_ONE(...) +1
const ModuleRow kModules[kModuleCount] = {DLK_MODULE_LIST(DLKCTL_MODULE_ROW)};
// Each row expands to +1, so the sum is the length of the list. Without this check a list that is
// too short would compile and leave zero-filled rows with null names at the end.
static_assert((0 DLK_MODULE_LIST(DLKCTL_COUNT_ONE)) == kModuleCount);
#undef DLKCTL_MODULE_ROW
#undef DLKCTL_COUNT_ONE

const ModuleRow* moduleById(std::uint32_t id) {
    // Indexing by id works only while the rows stay in id order; the assertion above checks their
    // number, not their order.
    return id < kModuleCount ? &kModules[id] : nullptr;
}

const ModuleRow* moduleByBusName(std::string_view busName) {
    for (const ModuleRow& row : kModules) {
        if (busName == row.busName) return &row;
    }
    return nullptr;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 0x7F, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Levenshtein distance, for the "did you mean" hint.
std::size_t distance(std::string_view a, std::string_view b) {
    // One row of the table is enough: after round i, row[j] is the distance between the first i
    // characters of a and the first j of b. For "plyer" and "player" the last entry is 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diag keeps the previous round's value for j - 1, which the loop has already overwritten
        // in row.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Looks at the first character only, so "4x" counts as a number and gets the number parser's
// error, not a module suggestion.
bool looksNumeric(std::string_view s) {
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0]));
}

}  // namespace

std::uint32_t parseU32(std::string_view text, std::string_view what) {
    std::string s(text);
    // A bare "0x" is not taken as hex; it falls through to decimal and fails at the 'x'.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::string digits = hex ? s.substr(2) : s;
    bool ok = !digits.empty();
    // The digits are checked by hand because strtoull would also accept leading blanks and a sign,
    // and would wrap "-1" to a huge value.
    for (char c : digits) {
        ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                        : std::isdigit(static_cast<unsigned char>(c)) != 0);
    }
    if (ok) {
        // strtoull reports overflow only through errno and never clears it. 4294967296 passes that
        // test and is stopped by the 32-bit limit.
        errno = 0;
        unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
        if (errno == 0 && v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
        throw UsageError(std::string(what) + " '" + s + "' does not fit in 32 bits");
    }
    throw UsageError(std::string(what) + " '" + s +
                     "' is not a number (use decimal, or hex with 0x)");
}

const ModuleRow& resolveModule(std::string_view text) {
    for (const ModuleRow& row : kModules) {
        if (text == row.shortName || text == row.busName) return row;
    }
    if (looksNumeric(text)) {
        std::uint32_t id = parseU32(text, "module id");
        if (const ModuleRow* row = moduleById(id)) return *row;
        throw UsageError("module id " + std::string(text) + " is out of range (0..23)");
    }
    std::string wanted = lower(text);
    if (wanted.rfind(kBusNamePrefix, 0) == 0)
        wanted = wanted.substr(std::string(kBusNamePrefix).size());
    for (const ModuleRow& row : kModules) {
        if (wanted == lower(row.shortName)) return row;
    }
    const ModuleRow* best = nullptr;
    // The comparison is strict, so at most three edits earn a suggestion, and on a tie the earlier
    // row stays.
    std::size_t bestDistance = 4;  // suggest only names that are close
    for (const ModuleRow& row : kModules) {
        std::size_t d = distance(wanted, lower(row.shortName));
        if (d < bestDistance) {
            bestDistance = d;
            best = &row;
        }
    }
    std::string msg = "unknown module '" + std::string(text) + "'";
    if (best != nullptr) msg += " (did you mean '" + std::string(best->shortName) + "'?)";
    msg += "; see dlkctl modules";
    throw UsageError(msg);
}

std::string moduleLabel(std::uint32_t id) {
    if (const ModuleRow* row = moduleById(id)) {
        return std::string(row->shortName) + "(" + std::to_string(id) + ")";
    }
    return "module " + std::to_string(id);
}

std::uint32_t parseMask(std::string_view text) {
    if (text == "all") return kAllModules;
    if (text.empty()) throw UsageError("empty mask (use a number, 'all' or module names)");
    // A comma decides between the two readings: "4" is the mask 4, which is bit 2 alone, while
    // "4,7" lists ids and gives 0x90.
    bool numeric = looksNumeric(text) && text.find(',') == std::string_view::npos;
    if (numeric) return parseU32(text, "mask");
    std::uint32_t mask = 0;
    std::size_t start = 0;
    // With <= a trailing comma still yields one last empty part, so "player," is rejected.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string_view part = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (part.empty()) throw UsageError("empty module name in mask '" + std::string(text) + "'");
        if (part == "all") {
            throw UsageError("mask '" + std::string(text) +
                             "': 'all' already names every module and stands alone");
        }
        // Ids from the table are below 24, so the shift stays in range; a module named twice sets
        // the same bit again.
        mask |= 1u << resolveModule(part).id;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return mask;
}

std::string maskNames(std::uint32_t mask) {
    // Only all 32 bits give "all"; 0x00FFFFFF is written out as 24 names.
    if (mask == kAllModules) return "all";
    if (mask == 0) return "none";
    std::string out;
    for (std::uint32_t id = 0; id < kModuleCount; ++id) {
        if ((mask & (1u << id)) != 0) {
            if (!out.empty()) out += ",";
            out += kModules[id].shortName;
        }
    }
    // Keeps the bits that have no row: 0x01000010 becomes "player,+0x1000000".
    std::uint32_t high = mask & ~((1u << kModuleCount) - 1);
    if (high != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "+0x%x", high);
        if (!out.empty()) out += ",";
        out += buf;
    }
    return out;
}

const char* libraryCommandName(std::uint32_t cmd) {
    if (cmd >= 0x0900 && cmd <= 0x0905) return "configuration";
    switch (cmd) {
        case 0x0000:
            return "never delivered";
        case 0x0906:
            return "discarded broadcast";
        case 0x0B07:
            return "Wi-Fi status";
        case 0xF100:
            return "work-day request";
        case 0xF101:
            return "work-day table";
        case 0xF300:
            return "log configuration";
        default:
            return nullptr;
    }
}

}  // namespace dlk::tools
