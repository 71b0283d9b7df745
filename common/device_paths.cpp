/*
 * Puts a fixed path under DLK_ROOT, dropping the root's trailing slashes first, so "/" leaves the
 * path unchanged.
 */
#include "common/device_paths.h"

#include <cstdlib>

namespace dlk::paths {

std::string resolve(const char* fixed) {
    const char* root = std::getenv("DLK_ROOT");
    if (root == nullptr || *root == '\0') return fixed;
    std::string out(root);
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += fixed;
    return out;
}

}  // namespace dlk::paths
