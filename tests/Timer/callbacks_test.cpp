// Alarm callbacks that change the table: a callback may add and remove
// alarms, its own included, and the tick goes on in fire order with what the
// callback left. Under the test clock, ticks driven by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tests/Timer/alarm_fixture.h"
#include "tests/support/run_until.h"

namespace dlk::timer::test {
namespace {

class AlarmCallbacks : public AlarmClockTest {
protected:
    void SetUp() override {
        AlarmClockTest::SetUp();
        now_ = utcTime({2026, 12, 29, 9, 0, 0});
    }
    // An alarm whose callback records the firing and then runs action.
    int addDoing(RepeatMode mode, time_t at, std::function<void()> action, int interval = 0) {
        actions_.push_back(std::move(action));
        struct tm t {};
        localtime_r(&at, &t);
        const int id =
            mode == REPEAT_MODE_EVERY_TIME
                ? AlarmTimerAdd(-1, -1, -1, 0, 0, interval, 0, mode, &onAct, 0,
                                reinterpret_cast<void*>(actions_.size()), &errno_)
                : AlarmTimerAdd(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0,
                                mode, &onAct, 0, reinterpret_cast<void*>(actions_.size()), &errno_);
        return id;
    }
    static void onAct(uint32_t id, int64_t at, void* user) {
        AlarmCallbacks* self = current_;
        self->fired_.push_back({id, at});
        self->actions_[reinterpret_cast<size_t>(user) - 1]();
    }
    std::vector<uint32_t> firedIds() const {
        std::vector<uint32_t> ids;
        for (const Fired& f : fired_) ids.push_back(f.id);
        return ids;
    }

    static inline AlarmCallbacks* current_ = nullptr;
    std::vector<std::function<void()>> actions_;
};

TEST_F(AlarmCallbacks, MayAddAndRemoveAlarmsTheirOwnIncluded) {
    current_ = this;
    const time_t t = now_ + 5;
    int self = 0, later = 0, added = 0, addedLater = 0;
    // 1 removes itself (a repeating alarm: it would fire again tomorrow).
    self = addDoing(REPEAT_MODE_EVERY_DAY, t,
                    [&] { EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(self)), self); });
    // 2 removes 4, which is due in the same second behind it, and adds one
    // alarm due at once and one due tomorrow.
    addDoing(REPEAT_MODE_NONE, t, [&] {
        EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(later)), later);
        added = addDoing(REPEAT_MODE_NONE, t, [] {});
        addedLater = addDoing(REPEAT_MODE_NONE, t + 86400, [] {});
    });
    // 3 re-adds itself under a new id, as a handle re-assigned in its own
    // callback does.
    int readded = 0;
    addDoing(REPEAT_MODE_NONE, t, [&] { readded = addDoing(REPEAT_MODE_NONE, t + 60, [] {}); });
    later = addDoing(REPEAT_MODE_NONE, t, [] { ADD_FAILURE() << "removed before its turn"; });
    ASSERT_EQ(later, 4);

    tickAt(t);
    ASSERT_GT(added, 0);
    // The alarm added for the same second fires in the same tick, after the
    // ones that were there before it.
    EXPECT_EQ(firedIds(), (std::vector<uint32_t>{1, 2, 3, static_cast<uint32_t>(added)}));
    auto items = table();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].timerId, static_cast<uint32_t>(readded));
    EXPECT_EQ(items[1].timerId, static_cast<uint32_t>(addedLater));
    EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(self)), -2);

    tickAt(t + 86400);  // the removed every-day alarm stays silent
    EXPECT_EQ(fired_.size(), 5u);
    current_ = nullptr;
}

// A removal from another thread while the alarm's callback runs returns only
// once the callback has returned.
TEST_F(AlarmCallbacks, ARemovalOnAnotherThreadWaitsForTheRunningCallback) {
    current_ = this;
    std::atomic<bool> entered{false}, released{false}, ended{false};
    const int id = addDoing(
        REPEAT_MODE_EVERY_TIME, 0,
        [&] {
            entered = true;
            dlk::test::waitUntil("the releaser's word", [&] { return released.load(); });
            ended = true;
        },
        5);
    ASSERT_GT(id, 0);
    bool endedWhenRemoved = false;
    std::thread remover([&] {
        dlk::test::waitUntil("the callback's start", [&] { return entered.load(); });
        std::thread releaser([&] {
            // Gives the remover time to block; the result holds either way.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            released = true;
        });
        EXPECT_EQ(AlarmTimerRemove(static_cast<uint32_t>(id)), id);
        endedWhenRemoved = ended;
        releaser.join();
    });
    tickAt(now_ + 5);
    remover.join();
    EXPECT_TRUE(endedWhenRemoved);
    EXPECT_TRUE(table().empty());
    tickAt(now_ + 5);
    EXPECT_EQ(fired_.size(), 1u);
    current_ = nullptr;
}

}  // namespace
}  // namespace dlk::timer::test
