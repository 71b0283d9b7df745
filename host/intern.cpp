#include "host/intern.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace dlk::host {

const char* intern(std::string_view text) {
    // Never destroyed: pointers into it may be used until the process ends,
    // during static destruction included. Nodes of the set never move.
    static auto* store = new std::unordered_set<std::string>();
    static auto* lock = new std::mutex();
    std::lock_guard guard(*lock);
    return store->emplace(text).first->c_str();
}

}  // namespace dlk::host
