// The tick under a test clock: order within a second, late ticks, overdue
// alarms, clock steps, and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Framework/libuvEngine/workday.h"
#include "tests/Timer/alarm_fixture.h"

namespace dlk::timer::test {
namespace {

constexpr int kNow = -1;

class AlarmTick : public AlarmClockTest {
protected:
    void SetUp() override {
        AlarmClockTest::SetUp();
        now_ = start_;
    }
    std::vector<uint32_t> firedIds() const {
        std::vector<uint32_t> ids;
        for (const auto& f : fired_) ids.push_back(f.id);
        return ids;
    }
    const time_t start_ = utcTime({2026, 6, 10, 12, 0, 0});
};

TEST_F(AlarmTick, FiresOneSecondByPriorityThenOrderOfEntry) {
    const time_t at = start_ + 5;
    const int low = addOnceAt(at, 1);
    const int highFirst = addOnceAt(at, 5);
    const int highSecond = addOnceAt(at, 5);
    const int earlier = addOnceAt(at - 1, -100);
    const int later = addOnceAt(at + 1, 100);

    tickAt(at - 2);
    EXPECT_TRUE(fired_.empty());
    tickAt(at);
    EXPECT_EQ(firedIds(), (std::vector<uint32_t>{
                              static_cast<uint32_t>(earlier), static_cast<uint32_t>(highFirst),
                              static_cast<uint32_t>(highSecond), static_cast<uint32_t>(low)}));
    // A second tick in the same second fires nothing again.
    tickAt(at);
    EXPECT_EQ(fired_.size(), 4u);
    tickAt(at + 1);
    ASSERT_EQ(fired_.size(), 5u);
    EXPECT_EQ(fired_.back().id, static_cast<uint32_t>(later));
    EXPECT_TRUE(table().empty());
}

TEST_F(AlarmTick, FiresEveryDueAlarmAtALateTickInOrder) {
    const int a = addOnceAt(start_ + 10);
    const int b = addOnceAt(start_ + 11);
    const int c = add(REPEAT_MODE_EVERY_TIME, kNow, kNow, kNow, 0, 0, 12);  // start + 12
    const int future = addOnceAt(start_ + 20);

    tickAt(start_ + 16);  // the loop stalled for six seconds
    ASSERT_EQ(fired_.size(), 3u);
    EXPECT_EQ(firedIds(), (std::vector<uint32_t>{static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                                 static_cast<uint32_t>(c)}));
    for (const auto& f : fired_) EXPECT_EQ(f.at, start_ + 16);
    // The interval alarm keeps its cadence: the late tick does not shift the
    // series, the next firing is one interval after the one it was due at.
    auto items = table();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].timerId, static_cast<uint32_t>(future));
    EXPECT_EQ(items[1].timerId, static_cast<uint32_t>(c));
    EXPECT_EQ(items[1].timestamp, start_ + 24);
}

// A series of late ticks: every firing stays on the grid start + k x 20 s,
// whatever the lateness of the tick that made it.
TEST_F(AlarmTick, AnIntervalAlarmKeepsItsCadenceAfterLateFirings) {
    const int id = add(REPEAT_MODE_EVERY_TIME, kNow, kNow, kNow, 0, 0, 20);
    ASSERT_GT(id, 0);
    const struct {
        int tickAt;      // seconds after start
        int nextFireAt;  // seconds after start, after that tick
    } steps[] = {{20, 40}, {47, 60}, {60, 80}, {99, 100}, {110, 120}, {125, 140}};
    for (const auto& step : steps) {
        tickAt(start_ + step.tickAt);
        EXPECT_EQ(onlyTimestamp(), start_ + step.nextFireAt) << "tick at +" << step.tickAt;
    }
    EXPECT_EQ(fired_.size(), 5u);  // the tick at +110 was 10 s early for +120: nothing due
}

TEST_F(AlarmTick, FiresAOneShotAcceptedOneSecondInThePast) {
    const int id = addOnceAt(start_ - 1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(errno_, 0);
    tickAt(start_);
    ASSERT_EQ(fired_.size(), 1u);
    EXPECT_EQ(fired_[0], (Fired{static_cast<uint32_t>(id), start_}));
    EXPECT_TRUE(table().empty());
}

TEST_F(AlarmTick, FiresUpToTenSecondsLateAndDropsLaterOnes) {
    const struct {
        int late;
        bool fires;
    } cases[] = {{0, true}, {1, true}, {10, true}, {11, false}, {3600, false}};
    for (const auto& c : cases) {
        fired_.clear();
        now_ = start_;
        ASSERT_GT(addOnceAt(start_ + 5), 0);
        ASSERT_GT(add(REPEAT_MODE_EVERY_DAY, kNow, kNow, kNow, 12, 0, 5), 0);
        tickAt(start_ + 5 + c.late);
        EXPECT_EQ(fired_.size(), c.fires ? 2u : 0u) << "late " << c.late;
        // Either way the one-shot is gone and the daily one waits for
        // tomorrow: fired when it was late by 10 s at most, moved on without
        // a callback when later than that.
        auto items = table();
        ASSERT_EQ(items.size(), 1u) << "late " << c.late;
        EXPECT_EQ(items[0].timestamp, start_ + 5 + 86400) << "late " << c.late;
        resetForTest();
        setClockForTest([this] { return now_; });
    }
}

TEST_F(AlarmTick, ClockStepForwardDropsPassedOneShotsMovesRepeatingOnesAndFiresTheDue) {
    addOnceAt(start_ + 1);
    const int every2s = add(REPEAT_MODE_EVERY_TIME, kNow, kNow, kNow, 0, 0, 2);
    addOnceAt(start_ + 3);
    const int due = addOnceAt(start_ + 95);
    const int ahead = addOnceAt(start_ + 200);

    tickAt(start_ + 100);
    EXPECT_EQ(firedIds(), (std::vector<uint32_t>{static_cast<uint32_t>(due)}));
    auto items = table();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].timerId, static_cast<uint32_t>(every2s));
    EXPECT_EQ(items[0].timestamp, start_ + 102);  // still on its grid
    EXPECT_EQ(items[1].timerId, static_cast<uint32_t>(ahead));
}

// A repeating alarm survives a suspend or a clock step of days: it rings at
// its next occurrence after the step, in every repeat mode.
TEST_F(AlarmTick, RepeatingAlarmsSurviveASuspendOfDays) {
    bus::storeWorkDayTable([] {
        WorkDayTable t{};
        t.year = 2026;
        // 10 June 2026 is a Wednesday: work days Monday to Friday.
        for (int yday = 0; yday < 365; ++yday) {
            const int wday = (yday + 4) % 7;                      // 1 January 2026 is a Thursday
            t.dayFlags[yday] = (wday >= 1 && wday <= 5) ? 0 : 1;  // 0: a work day
        }
        return t;
    }());
    const struct {
        const char* name;
        RepeatMode mode;
        int day, hour, minute;
        uint32_t mask;
        Local resumeAt;  // the clock after the suspend (UTC)
        Local nextFire;  // the occurrence it then waits for
    } cases[] = {
        {"every day, later today",
         REPEAT_MODE_EVERY_DAY,
         kNow,
         13,
         0,
         0,
         {2026, 6, 13, 9, 0, 0},
         {2026, 6, 13, 13, 0, 0}},
        {"every day, time passed today",
         REPEAT_MODE_EVERY_DAY,
         kNow,
         13,
         0,
         0,
         {2026, 6, 13, 14, 0, 0},
         {2026, 6, 14, 13, 0, 0}},
        {"work days, resumed on a Saturday",
         REPEAT_MODE_WORKDAY,
         kNow,
         13,
         0,
         0,
         {2026, 6, 13, 9, 0, 0},
         {2026, 6, 15, 13, 0, 0}},
        {"weekend, resumed on a Friday",
         REPEAT_MODE_WEEKEND,
         kNow,
         13,
         0,
         0,
         {2026, 6, 19, 9, 0, 0},
         {2026, 6, 20, 13, 0, 0}},
        {"Mondays and Fridays",
         REPEAT_MODE_WEEKDAY,
         kNow,
         13,
         0,
         0x22,
         {2026, 6, 23, 9, 0, 0},
         {2026, 6, 26, 13, 0, 0}},
        {"month day, months later",
         REPEAT_MODE_EVERY_MONTH_DAY,
         11,
         13,
         0,
         0,
         {2026, 9, 20, 9, 0, 0},
         {2026, 10, 11, 13, 0, 0}},
        {"last day, months later",
         REPEAT_MODE_MONTH_LAST_DAY,
         kNow,
         13,
         0,
         0,
         {2026, 9, 20, 9, 0, 0},
         {2026, 9, 30, 13, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetForTest();
        setClockForTest([this] { return now_; });
        fired_.clear();
        now_ = start_;
        ASSERT_GT(add(c.mode, kNow, kNow, c.day, c.hour, c.minute, 0, c.mask), 0);
        tickAt(utcTime(c.resumeAt));
        EXPECT_TRUE(fired_.empty());
        EXPECT_EQ(onlyTimestamp(), utcTime(c.nextFire));
        tickAt(utcTime(c.nextFire));
        EXPECT_EQ(fired_.size(), 1u);
    }
}

TEST_F(AlarmTick, ClockStepBackDelaysAlarmsWithoutDroppingThem) {
    const int id = addOnceAt(start_ + 5);
    tickAt(start_ - 3600);
    tickAt(start_ + 4);
    EXPECT_TRUE(fired_.empty());
    EXPECT_EQ(table().size(), 1u);
    tickAt(start_ + 5);
    EXPECT_EQ(firedIds(), (std::vector<uint32_t>{static_cast<uint32_t>(id)}));
}

TEST_F(AlarmTick, IdleTickWithoutAlarmsDoesNothing) {
    tickAt(start_);
    EXPECT_TRUE(fired_.empty());
    EXPECT_TRUE(table().empty());
}

TEST_F(AlarmTick, RemovesByIdOnce) {
    const int a = addOnceAt(start_ + 5);
    const int b = add(REPEAT_MODE_EVERY_DAY, kNow, kNow, kNow, 13, 0, 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(b)), b);
    EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(b)), -2);
    EXPECT_EQ(AlarmTimerRemove(999), -2);
    tickAt(start_ + 5);
    EXPECT_EQ(fired_.size(), 1u);
    // A one-shot alarm that fired is gone.
    EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(a)), -2);
    EXPECT_TRUE(fired_.size() == 1u && table().empty());
}

TEST_F(AlarmTick, RefusedAddsUseNoId) {
    EXPECT_EQ(addOnceAt(start_ - 2), -1);
    EXPECT_EQ(errno_, -1);
    EXPECT_EQ(addOnceAt(start_ + 1), 1);
    EXPECT_EQ(errno_, 0);
    EXPECT_EQ(add(REPEAT_MODE_WEEKDAY, kNow, kNow, kNow, 8, 0, 0, 0x100), -1);
    EXPECT_EQ(addOnceAt(start_ + 1), 2);
}

TEST_F(AlarmTick, AnAlarmRemovedBeforeItsSecondNeverFires) {
    std::vector<int> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(addOnceAt(start_ + 1 + i % 3, i % 4));
    for (size_t i = 0; i < ids.size(); i += 2) {
        ASSERT_EQ(AlarmTimerRemove(static_cast<uint32_t>(ids[i])), ids[i]);
    }
    for (int s = 1; s <= 3; ++s) tickAt(start_ + s);
    ASSERT_EQ(fired_.size(), 25u);
    for (const auto& f : fired_) EXPECT_EQ((f.id - 1) % 2, 1u) << f.id;
    EXPECT_TRUE(table().empty());
}

}  // namespace
}  // namespace dlk::timer::test

namespace dlk::timer::test {
namespace {

// The acceptance takes the difference of the low 32 bits of the fire time
// and the clock as a signed number; whatever it lets in, the tick orders and
// judges by the full 64-bit times.
TEST_F(AlarmTick, AcceptsAndJudgesByTheFull64BitTime) {
    const time_t now = utcTime({2026, 6, 10, 12, 0, 0});
    const time_t wrap = time_t{1} << 32;
    const struct {
        const char* name;
        time_t at;
        bool accepted;
        bool firesAtNextTick;
    } cases[] = {
        {"one second past", now - 1, true, true},
        {"two seconds past", now - 2, false, false},
        {"largest positive 32-bit difference", now + 0x7FFFFFFF, true, false},
        {"beyond a positive 32-bit difference", now + 0x80000000LL, true, false},
        {"2100-01-01", utcTime({2100, 1, 1, 7, 30, 0}), true, false},
        {"a whole 32-bit turn past", now - wrap + 5, false, false},
        {"1901", utcTime({1901, 6, 1, 12, 0, 0}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetForTest();
        setClockForTest([this] { return now_; });
        fired_.clear();
        now_ = now;
        const int id = addOnceAt(c.at);
        EXPECT_EQ(id > 0, c.accepted);
        EXPECT_EQ(errno_, c.accepted ? 0 : -1);
        if (!c.accepted) continue;
        ASSERT_EQ(onlyTimestamp(), c.at);
        tickAt(now);
        EXPECT_EQ(fired_.size(), c.firesAtNextTick ? 1u : 0u);
        // Only the alarm far ahead is still waiting.
        EXPECT_EQ(table().size(), c.at > now ? 1u : 0u);
    }
}

TEST_F(AlarmTick, AnAlarmIn2100FiresThen) {
    const time_t at = utcTime({2100, 1, 1, 7, 30, 0});
    const int once = addOnceAt(at);
    const int daily = add(REPEAT_MODE_EVERY_YEAR_DAY, kNow, 0, 1, 7, 30, 0);
    ASSERT_GT(once, 0);
    ASSERT_GT(daily, 0);
    tickAt(at - 1);
    EXPECT_TRUE(fired_.empty());
    tickAt(at);
    ASSERT_EQ(fired_.size(), 2u);
    EXPECT_EQ(fired_[0].at, at);
    // The yearly one moves on to 2101, past every 32-bit boundary.
    EXPECT_EQ(onlyTimestamp(), utcTime({2101, 1, 1, 7, 30, 0}));
}

// The roll-forward moves a candidate on only when it lies two or more
// seconds in the past; one second in the past is today's firing, which the
// next tick makes before the alarm moves on.
TEST_F(AlarmTick, RollsForwardFromTwoSecondsInThePast) {
    const struct {
        RepeatMode mode;
        int day;
        int second;  // of 11:59, with the clock at 12:00:00 on 10 June
        Local first, next;
    } cases[] = {
        {REPEAT_MODE_EVERY_DAY, kNow, 59, {2026, 6, 10, 11, 59, 59}, {2026, 6, 11, 11, 59, 59}},
        {REPEAT_MODE_EVERY_DAY, kNow, 58, {2026, 6, 11, 11, 59, 58}, {2026, 6, 12, 11, 59, 58}},
        {REPEAT_MODE_EVERY_MONTH_DAY, 10, 59, {2026, 6, 10, 11, 59, 59}, {2026, 7, 10, 11, 59, 59}},
        {REPEAT_MODE_EVERY_MONTH_DAY, 10, 58, {2026, 7, 10, 11, 59, 58}, {2026, 8, 10, 11, 59, 58}},
        {REPEAT_MODE_MONTH_LAST_DAY,
         kNow,
         59,
         {2026, 6, 30, 11, 59, 59},
         {2026, 7, 31, 11, 59, 59}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(DumpTimerRepeatModeString(c.mode)) + " at second " +
                     std::to_string(c.second));
        resetForTest();
        setClockForTest([this] { return now_; });
        fired_.clear();
        now_ = start_;
        ASSERT_GT(add(c.mode, kNow, kNow, c.day, 11, 59, c.second), 0);
        const time_t first = utcTime(c.first);
        ASSERT_EQ(onlyTimestamp(), first);
        tickAt(std::max(first, start_));
        ASSERT_EQ(fired_.size(), 1u);
        EXPECT_EQ(onlyTimestamp(), utcTime(c.next));
    }
}

// The last day of December moves to the last day of January.
TEST_F(AlarmTick, LastDayOfDecemberMovesToTheLastOfJanuary) {
    now_ = utcTime({2026, 12, 20, 12, 0, 0});
    ASSERT_GT(add(REPEAT_MODE_MONTH_LAST_DAY, kNow, kNow, kNow, 8, 0, 0), 0);
    ASSERT_EQ(onlyTimestamp(), utcTime({2026, 12, 31, 8, 0, 0}));
    tickAt(onlyTimestamp());
    EXPECT_EQ(onlyTimestamp(), utcTime({2027, 1, 31, 8, 0, 0}));
}

}  // namespace
}  // namespace dlk::timer::test
