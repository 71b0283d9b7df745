#include "Framework/Network/request_paths.h"

#include <cstdlib>
#include <cstring>

#include "common/device_paths.h"

namespace dlk::net {

namespace {

struct Resolved {
    const char* fixed = nullptr;
    std::string root;  // the DLK_ROOT it was resolved under
    std::string path;
};

constexpr int kKept = 4;

}  // namespace

const std::string& requestPath(const char* fixed) {
    thread_local Resolved kept[kKept];
    thread_local std::string other;
    const char* env = std::getenv("DLK_ROOT");
    const char* root = env != nullptr ? env : "";
    for (Resolved& r : kept) {
        if (r.fixed != nullptr && std::strcmp(r.fixed, fixed) != 0) continue;
        if (r.fixed == nullptr || r.root != root) {
            r.path = dlk::paths::resolve(fixed);
            r.root = root;
            r.fixed = fixed;
        }
        return r.path;
    }
    other = dlk::paths::resolve(fixed);
    return other;
}

}  // namespace dlk::net
