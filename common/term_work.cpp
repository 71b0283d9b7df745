/*
 * Keeps callbacks in a fixed lock-free table, filled from the front and never cleared, so slot
 * order is registration order.
 */
#include "common/term_work.h"

#include <atomic>

namespace dlk::term_work {
namespace {

constinit std::atomic<void (*)()> g_work[kMaxWork] = {};
constinit std::atomic<bool> g_ran{false};

}  // namespace

bool add(void (*fn)()) noexcept {
    if (fn == nullptr) return false;
    for (auto& slot : g_work) {
        void (*expected)() = nullptr;
        if (slot.compare_exchange_strong(expected, fn, std::memory_order_acq_rel)) return true;
        // The failed exchange left the slot's occupant in expected.
        if (expected == fn) return true;
    }
    return false;
}

void runAll() noexcept {
    // Set before the work runs: a second caller returns at once, perhaps before the first has
    // finished.
    if (g_ran.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& slot : g_work) {
        if (void (*fn)() = slot.load(std::memory_order_acquire)) fn();
    }
}

}  // namespace dlk::term_work
