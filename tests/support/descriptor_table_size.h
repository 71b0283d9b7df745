// The size of this process's descriptor table, as the kernel reports it
// ("FDSize" in /proc/self/status); -1 when it cannot be read.
#pragma once

#include <fstream>
#include <string>

namespace dlk::testing {

inline long descriptorTableSize() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

}  // namespace dlk::testing
