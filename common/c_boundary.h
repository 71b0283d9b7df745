// The wrapper for exported function bodies that may throw: nothing thrown
// inside the library crosses the C boundary. Every exported function is
// noexcept; a body that can throw runs inside guarded (or a try block of its
// own that returns the documented fallback), while a body that cannot (a
// field read, a call of noexcept code only) is written plainly.
//
// An allocation failure (std::bad_alloc) and any other exception end as the
// fallback result the caller of the exported function documents. Where the
// behaviour says the process ends on a failed allocation, the code inside
// calls dlk::outOfMemoryExit() itself.
#pragma once

#include <cstdlib>
#include <exception>
#include <type_traits>
#include <utility>

namespace dlk {

// The process ends with status -1 when a growable text or a table that must
// grow cannot allocate.
[[noreturn]] inline void outOfMemoryExit() { std::exit(-1); }

template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return fallback;
    }
}

template <class F>
void guarded(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

}  // namespace dlk
