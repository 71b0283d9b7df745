#include "Framework/Timer/alarm_clock.h"

#include <utility>

namespace dlk::timer {
namespace {

struct TestClocks {
    std::function<int64_t()> wall;
    std::function<int64_t()> boot;
    std::function<int64_t()> slice;
};

TestClocks& testClocks() {
    static auto* clocks = new TestClocks();
    return *clocks;
}

int64_t readMs(clockid_t id) {
    struct timespec ts {};
    ::clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t floorSeconds(int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

int64_t clockNow() {
    const auto& wall = testClocks().wall;
    return wall ? wall() : floorSeconds(readMs(CLOCK_REALTIME));
}

ClockReading clockReading() {
    const TestClocks& c = testClocks();
    if (c.wall) {
        const int64_t wallMs = c.wall() * 1000;
        return {wallMs, c.boot ? c.boot() : wallMs};
    }
    return {readMs(CLOCK_REALTIME), c.boot ? c.boot() : readMs(CLOCK_BOOTTIME)};
}

int64_t sliceClockNs() {
    const auto& slice = testClocks().slice;
    if (slice) return slice();
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void setClockForTest(std::function<int64_t()> clock) { testClocks().wall = std::move(clock); }
void setBootClockForTest(std::function<int64_t()> clockMs) {
    testClocks().boot = std::move(clockMs);
}
void setSliceClockForTest(std::function<int64_t()> clockNs) {
    testClocks().slice = std::move(clockNs);
}

}  // namespace dlk::timer
