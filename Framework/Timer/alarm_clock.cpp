#include "Framework/Timer/alarm_clock.h"

#include <utility>

namespace dlk::timer {
namespace {

std::function<time_t()>& testClock() {
    static auto* clock = new std::function<time_t()>();
    return *clock;
}

}  // namespace

time_t clockNow() {
    const auto& clock = testClock();
    return clock ? clock() : ::time(nullptr);
}

void setClockForTest(std::function<time_t()> clock) { testClock() = std::move(clock); }

}  // namespace dlk::timer
