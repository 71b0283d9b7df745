/*
 * Yields the time from one replaceable function, or from ::time while that function is empty.
 */
#include "Framework/Timer/alarm_clock.h"

#include <utility>

namespace dlk::timer {
namespace {

std::function<int64_t()>& testClock() {
    // Never deleted, so it stays valid during static destruction.
    static auto* clock = new std::function<int64_t()>();
    return *clock;
}

}  // namespace

int64_t clockNow() {
    const auto& clock = testClock();
    return clock ? clock() : ::time(nullptr);
}

void setClockForTest(std::function<int64_t()> clock) { testClock() = std::move(clock); }

}  // namespace dlk::timer
