// The JSON allocation pair: cJSON's hooks and the exported s2jHook always
// name the same two functions, so a tree allocated through one can be
// released through the other.
#include "dlk_s2j.h"

#include <cstdlib>

namespace dlk::util {

namespace {

cJSON_Hooks effectiveHooks(const cJSON_Hooks* hooks) {
    cJSON_Hooks h{std::malloc, std::free};
    if (hooks != nullptr) {
        if (hooks->malloc_fn != nullptr) h.malloc_fn = hooks->malloc_fn;
        if (hooks->free_fn != nullptr) h.free_fn = hooks->free_fn;
    }
    return h;
}

}  // namespace

void setJsonHooks(cJSON_Hooks* hooks) noexcept {
    cJSON_InitHooks(hooks);
    s2jHook = effectiveHooks(hooks);
}

}  // namespace dlk::util

extern "C" {

DLK_API cJSON_Hooks s2jHook = {std::malloc, std::free};

DLK_API void s2j_init(cJSON_Hooks* hooks) noexcept { dlk::util::setJsonHooks(hooks); }

}  // extern "C"
