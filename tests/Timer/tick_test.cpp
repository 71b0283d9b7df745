// The tick under a test clock: order within a second, late ticks, overdue
// alarms, clock steps, and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
    // The interval alarm counts on from the tick that fired it.
    auto items = table();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].timerId, static_cast<uint32_t>(future));
    EXPECT_EQ(items[1].timerId, static_cast<uint32_t>(c));
    EXPECT_EQ(items[1].timestamp, start_ + 16 + 12);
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
        // Fired: the one-shot is gone and the daily one moved to tomorrow.
        // Dropped: both are gone, the repeating one included.
        auto items = table();
        if (c.fires) {
            ASSERT_EQ(items.size(), 1u) << "late " << c.late;
            EXPECT_EQ(items[0].timestamp, start_ + 5 + 86400);
        } else {
            EXPECT_TRUE(items.empty()) << "late " << c.late;
        }
        resetForTest();
        setClockForTest([this] { return now_; });
    }
}

TEST_F(AlarmTick, ClockStepForwardDropsPassedAlarmsAndFiresTheDueOnes) {
    addOnceAt(start_ + 1);
    add(REPEAT_MODE_EVERY_TIME, kNow, kNow, kNow, 0, 0, 2);
    addOnceAt(start_ + 3);
    const int due = addOnceAt(start_ + 95);
    const int ahead = addOnceAt(start_ + 200);

    tickAt(start_ + 100);
    EXPECT_EQ(firedIds(), (std::vector<uint32_t>{static_cast<uint32_t>(due)}));
    auto items = table();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].timerId, static_cast<uint32_t>(ahead));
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
TEST_F(AlarmTick, AcceptsByThe32BitDifferenceAndJudgesDueByTheFullTime) {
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
        {"largest positive difference", now + 0x7FFFFFFF, true, false},
        {"difference wraps negative", now + 0x80000000LL, false, false},
        // 136 years in the past, a small positive 32-bit difference: let in,
        // then removed as out of time at the next tick without a callback.
        {"a whole 32-bit turn past", now - wrap + 5, true, false},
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
