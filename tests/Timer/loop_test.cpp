// The service on real libuv loops with the real clock: the tick fires, a
// restart keeps the table and counts ids from 1, a second init moves the tick.
#include <gtest/gtest.h>
#include <uv.h>

#include <ctime>
#include <vector>

#include "Framework/Timer/alarm_service.h"
#include "common/uv_handle.h"
#include "dlk_timer.h"

namespace dlk::timer::test {
namespace {

struct Recorder {
    uv_loop_t* loop = nullptr;
    std::vector<uint32_t> ids;
    size_t stopAfter = 1;
    bool* running = nullptr;  // set while the loop expected to fire runs
    bool firedElsewhere = false;
};

void onFire(uint32_t id, int64_t, void* user) {
    auto* r = static_cast<Recorder*>(user);
    if (r->running != nullptr && !*r->running) r->firedElsewhere = true;
    r->ids.push_back(id);
    if (r->ids.size() >= r->stopAfter) uv_stop(r->loop);
}

int addNoneAt(time_t at, Recorder* r) {
    struct tm t {};
    localtime_r(&at, &t);
    return AlarmTimerAdd(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0,
                         REPEAT_MODE_NONE, &onFire, 0, r, nullptr);
}

class AlarmLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        ASSERT_EQ(uv_loop_init(&loop_), 0);
        rec_.loop = &loop_;
    }
    void TearDown() override {
        resetForTest();
        EXPECT_EQ(uv::closeAllAndDrain(&loop_), 0);
    }
    uv_loop_t loop_{};
    Recorder rec_;
};

TEST_F(AlarmLoop, FiresOneShotAndIntervalAlarmsOnTheLoop) {
    ASSERT_EQ(AlarmTimerInit(&loop_), 0);
    const int once = addNoneAt(::time(nullptr) + 1, &rec_);
    const int every =
        AlarmTimerAdd(-1, -1, -1, 0, 0, 1, 0, REPEAT_MODE_EVERY_TIME, &onFire, 0, &rec_, nullptr);
    ASSERT_GT(once, 0);
    ASSERT_GT(every, 0);
    rec_.stopAfter = 3;
    uv_run(&loop_, UV_RUN_DEFAULT);
    ASSERT_EQ(rec_.ids.size(), 3u);
    size_t onceCount = 0;
    for (uint32_t id : rec_.ids) onceCount += id == static_cast<uint32_t>(once);
    EXPECT_EQ(onceCount, 1u);
    EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(once)), -2);
    EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(every)), every);
}

TEST_F(AlarmLoop, RestartKeepsTheTableAndCountsIdsFromOne) {
    AlarmTimerCleanup();  // before any init: nothing to restart
    ASSERT_EQ(AlarmTimerInit(&loop_), 0);
    const time_t far = ::time(nullptr) + 3600;
    EXPECT_EQ(addNoneAt(far, &rec_), 1);
    EXPECT_EQ(addNoneAt(far + 1, &rec_), 2);
    AlarmTimerCleanup();
    EXPECT_EQ(addNoneAt(far + 2, &rec_), 1);
    ASSERT_EQ(snapshotForTest().size(), 3u);

    // The id names two alarms now; removal takes the one added last.
    EXPECT_EQ(AlarmTimerRemove(1), 1);
    auto items = snapshotForTest();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].timerId, 1u);
    EXPECT_EQ(items[0].timestamp, far);
    EXPECT_EQ(AlarmTimerRemove(1), 1);
    EXPECT_EQ(AlarmTimerRemove(1), -2);

    // The restarted tick runs.
    EXPECT_EQ(addNoneAt(::time(nullptr), &rec_), 2);
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(rec_.ids, (std::vector<uint32_t>{2}));
}

TEST_F(AlarmLoop, SecondInitMovesTheTickToTheOtherLoop) {
    uv_loop_t other{};
    ASSERT_EQ(uv_loop_init(&other), 0);
    bool otherRunning = false;
    rec_.loop = &other;
    rec_.running = &otherRunning;

    ASSERT_EQ(AlarmTimerInit(&loop_), 0);
    ASSERT_EQ(AlarmTimerInit(&other), 0);
    ASSERT_GT(addNoneAt(::time(nullptr) - 1, &rec_), 0);
    // The first loop only closes its old handle and fires nothing.
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_TRUE(rec_.ids.empty());
    otherRunning = true;
    uv_run(&other, UV_RUN_DEFAULT);
    otherRunning = false;
    EXPECT_EQ(rec_.ids.size(), 1u);
    EXPECT_FALSE(rec_.firedElsewhere);

    resetForTest();
    EXPECT_EQ(uv::closeAllAndDrain(&other), 0);
}

TEST_F(AlarmLoop, InitWithoutALoopFails) {
    EXPECT_EQ(AlarmTimerInit(nullptr), UV_EINVAL);
    ASSERT_EQ(AlarmTimerInit(&loop_), 0);
    // A refused init leaves the running service alone: ids count on.
    const time_t far = ::time(nullptr) + 3600;
    EXPECT_EQ(addNoneAt(far, &rec_), 1);
    EXPECT_EQ(AlarmTimerInit(nullptr), UV_EINVAL);
    EXPECT_EQ(addNoneAt(far, &rec_), 2);
}

}  // namespace
}  // namespace dlk::timer::test
