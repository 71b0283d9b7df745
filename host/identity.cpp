#include "host/identity.h"

#include <cctype>
#include <fstream>
#include <string>

#include "common/device_paths.h"
#include "dlk_modules.h"
#include "host/config.h"
#include "host/intern.h"

#ifndef DLK_HOST_VERSION
#error "DLK_HOST_VERSION must name the project version"
#endif

namespace dlk::host {
namespace {

// Machine files, not device files: read through DLK_ROOT like every fixed path.
inline constexpr const char* kMachineIdFile = "/etc/machine-id";
inline constexpr const char* kCpuInfoFile = "/proc/cpuinfo";

std::string trim(std::string s) {
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    size_t e = s.size();
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A file that cannot be opened leaves line empty, so the result is "" rather than an error.
std::string machineId() {
    std::ifstream in(dlk::paths::resolve(kMachineIdFile));
    std::string line;
    std::getline(in, line);
    return trim(line);
}

// The value of the "Serial" line of /proc/cpuinfo, empty when there is none.
std::string cpuInfoSerial() {
    std::ifstream in(dlk::paths::resolve(kCpuInfoFile));
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key is padded before the colon, so both halves are trimmed: "Serial\t\t: 00ab" gives
        // "00ab".
        if (trim(line.substr(0, colon)) == "Serial") return trim(line.substr(colon + 1));
    }
    return {};
}

const char* chooseText(const char* key, std::string fallback) {
    if (const char* configured = configString(key); configured != nullptr && *configured != '\0') {
        return configured;
    }
    return intern(fallback.empty() ? "unknown" : fallback);
}

#define DLK_SHORT_NAME_ROW_(suffix, id, shortName, busName, objPath) shortName,
constexpr const char* kModuleNames[] = {DLK_MODULE_LIST(DLK_SHORT_NAME_ROW_)};
#undef DLK_SHORT_NAME_ROW_
static_assert(sizeof kModuleNames / sizeof kModuleNames[0] == DLK_MODULE_COUNT);

}  // namespace

const char* currentVersion() { return DLK_HOST_VERSION; }

const char* cpuChipId() {
    static const char* const id = chooseText("Host.Cpu.ChipId", machineId());
    return id;
}

const char* cpuSerial() {
    static const char* const serial = [] {
        std::string s = cpuInfoSerial();
        // substr at position 0 is valid on an empty string too, so a missing machine id ends as
        // "unknown".
        if (s.empty()) s = machineId().substr(0, 16);
        return chooseText("Host.Cpu.Serial", s);
    }();
    return serial;
}

const char* moduleName(int modId) {
    if (modId < 0 || modId >= static_cast<int>(sizeof kModuleNames / sizeof kModuleNames[0])) {
        return "unknown";
    }
    return kModuleNames[modId];
}

}  // namespace dlk::host
