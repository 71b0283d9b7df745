#include "common/exit_budget.h"

#include <atomic>
#include <cstdint>

namespace dlk::exit_budget {

namespace {

using Clock = std::chrono::steady_clock;

// The deadline in ticks of the steady clock since its epoch; 0 while unset
// (the steady clock's epoch is far in the past, so a real deadline is never 0).
constinit std::atomic<std::int64_t> g_deadline{0};

}  // namespace

Clock::time_point deadline() noexcept {
    std::int64_t set = g_deadline.load(std::memory_order_acquire);
    if (set == 0) {
        const std::int64_t mine = (Clock::now() + kBudget).time_since_epoch().count();
        // The first caller's deadline wins; the others take it.
        if (g_deadline.compare_exchange_strong(set, mine, std::memory_order_acq_rel)) set = mine;
    }
    return Clock::time_point(Clock::duration(set));
}

std::chrono::milliseconds remaining() noexcept {
    const auto left = deadline() - Clock::now();
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    // Rounded up, so a caller that waits for remaining() never wakes before
    // the deadline and then finds a little time still left.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace dlk::exit_budget
