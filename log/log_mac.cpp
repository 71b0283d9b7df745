#include "log/log_mac.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "common/device_paths.h"
#include "common/malloc_ptr.h"
#include "dlk_host.h"

namespace dlk::log {

namespace {

void trimEnd(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
}

}  // namespace

std::string readMacText(const char* command, const char* iface) {
    char* raw = nullptr;
    (void)GetShellExecResult(command, &raw);
    MallocPtr<char> output(raw);
    std::string mac = output != nullptr ? output.get() : "";
    trimEnd(mac);
    if (mac.empty()) {
        std::ifstream in(paths::resolve(paths::kNetClassDir) + iface + "/address");
        std::getline(in, mac);
        trimEnd(mac);
    }
    return mac.empty() ? kNoMac : mac;
}

}  // namespace dlk::log
