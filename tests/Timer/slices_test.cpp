// Due alarms on a real loop, in both loop modes: a burst of 100,000 alarms
// due in one second fires in slices of bounded work per loop turn, in fire
// order, each slice in the next loop turn, and none is judged out of time
// however long the burst takes on the wall clock.
//
// The slice budget is measured on the service's slice clock; here it is a
// counter that moves 0.1 ms on every reading, so a slice takes at most 50
// alarms whatever the machine's speed. The wall clock is a test clock that
// moves on one second every 100 loop turns.
#include <gtest/gtest.h>
#include <unistd.h>
#include <uv.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include "Framework/Timer/alarm_clock.h"
#include "Framework/Timer/alarm_service.h"
#include "common/uv_handle.h"
#include "dlk_timer.h"

namespace dlk::timer::test {
namespace {

constexpr int kAlarms = 100000;
constexpr int64_t kSliceStepNs = 100'000;  // per reading of the slice clock
constexpr int kMaxPerSlice = 5'000'000 / kSliceStepNs;

struct Burst {
    uv_loop_t loop{};
    uint64_t turn = 0;
    int64_t start = 0;
    int64_t sliceNs = 0;
    std::vector<uint32_t> ids;
    std::vector<uint64_t> turns;
    std::vector<int64_t> times;
};

Burst* g_burst = nullptr;
int g_sleepUs = 0;

void onFire(uint32_t id, int64_t at, void*) {
    Burst& b = *g_burst;
    b.ids.push_back(id);
    b.turns.push_back(b.turn);
    b.times.push_back(at);
    if (b.ids.size() == kAlarms) uv_stop(&b.loop);
}

// Idle sleep per turn in microseconds (the paced loop), or 0 (a loop that
// blocks in its poll).
class AlarmBurst : public ::testing::TestWithParam<int> {};

TEST_P(AlarmBurst, FiresInOrderInSlicesOverConsecutiveLoopTurns) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    Burst b;
    g_burst = &b;
    ASSERT_EQ(uv_loop_init(&b.loop), 0);
    struct tm due {};
    due.tm_year = 126;
    due.tm_mon = 11;
    due.tm_mday = 29;
    due.tm_hour = 9;
    due.tm_isdst = -1;
    b.start = ::mktime(&due);
    setClockForTest([&b] { return b.start + static_cast<int64_t>(b.turn / 100); });
    setSliceClockForTest([&b] { return b.sliceNs += kSliceStepNs; });

    uv::Check counter;
    ASSERT_EQ(uv_check_init(&b.loop, counter.get()), 0);
    counter.markInitialised();
    counter.get()->data = &b;
    uv_check_start(counter.get(), [](uv_check_t* h) { ++static_cast<Burst*>(h->data)->turn; });
    uv::Idle pacing;
    g_sleepUs = GetParam();
    if (g_sleepUs > 0) {
        ASSERT_EQ(uv_idle_init(&b.loop, pacing.get()), 0);
        pacing.markInitialised();
        uv_idle_start(pacing.get(),
                      [](uv_idle_t*) { ::usleep(static_cast<useconds_t>(g_sleepUs)); });
    }

    ASSERT_EQ(AlarmTimerInit(&b.loop), 0);
    for (int i = 0; i < kAlarms; ++i) {
        ASSERT_EQ(AlarmTimerAdd(due.tm_year, due.tm_mon, due.tm_mday, 9, 0, 0, 0, REPEAT_MODE_NONE,
                                &onFire, 0, nullptr, nullptr),
                  i + 1);
    }
    uv_run(&b.loop, UV_RUN_DEFAULT);

    ASSERT_EQ(b.ids.size(), static_cast<size_t>(kAlarms));
    std::map<uint64_t, int> perTurn;
    for (int i = 0; i < kAlarms; ++i) {
        ASSERT_EQ(b.ids[i], static_cast<uint32_t>(i + 1)) << "fire order";
        ASSERT_EQ(b.times[i], b.start) << "the time of the tick that found it due";
        ++perTurn[b.turns[i]];
    }
    EXPECT_TRUE(snapshotForTest().empty());
    // More than one turn, no turn over the slice's bound, and no turn left
    // out between the first slice and the last.
    ASSERT_GT(perTurn.size(), 1u);
    for (const auto& [turn, count] : perTurn) EXPECT_LE(count, kMaxPerSlice) << "turn " << turn;
    EXPECT_EQ(perTurn.rbegin()->first - perTurn.begin()->first + 1, perTurn.size());
    // The burst lasted many seconds of the wall clock.
    EXPECT_GT(b.start + static_cast<int64_t>(b.turn / 100), b.start + 10);

    resetForTest();
    counter.reset();
    pacing.reset();
    EXPECT_EQ(uv::closeAllAndDrain(&b.loop), 0);
    g_burst = nullptr;
}

INSTANTIATE_TEST_SUITE_P(LoopModes, AlarmBurst, ::testing::Values(1000, 0), [](const auto& p) {
    return std::string(p.param > 0 ? "PacedLoop" : "EventLoop");
});

}  // namespace
}  // namespace dlk::timer::test
