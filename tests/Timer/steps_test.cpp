// Steps of the wall clock, seen against the boot clock (both test clocks):
// a step back re-judges every alarm from the new now, a step forward keeps
// the handling of missed alarms, a suspend (both clocks move) is no step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlk_log.h"
#include "tests/Timer/alarm_fixture.h"
#include "tests/support/log_capture.h"

namespace dlk::timer::test {
namespace {

class AlarmSteps : public AlarmClockTest {
protected:
    void SetUp() override {
        AlarmClockTest::SetUp();
        setZone("Europe/Berlin");
        setBootClockForTest([this] { return boot_; });
        DLK_EnableLogOut();
        DLK_EnableLogLevel(LOG_All, 1);
        warnings();
        now_ = start_;
        tickOnce();
    }
    // Seconds pass on both clocks, one tick per second.
    void run(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            now_ += 1;
            boot_ += 1000;
            tickOnce();
        }
    }
    // The queued warning lines since the last call, prefixes cut off.
    std::vector<std::string> warnings() {
        std::vector<std::string> lines;
        for (const dlk::test::LogRecord& r : dlk::test::takeQueued()) {
            if (r.level == LOG_Warn) lines.push_back(r.text.substr(r.text.find("):") + 2));
        }
        return lines;
    }
    std::vector<int64_t> firedBy(int id) const {
        std::vector<int64_t> at;
        for (const Fired& f : fired_)
            if (f.id == static_cast<uint32_t>(id)) at.push_back(f.at);
        return at;
    }

    const time_t start_ = localTime({2026, 12, 29, 9, 0, 0});
    int64_t boot_ = 5'000'000;
};

class AlarmStepBack : public AlarmSteps, public ::testing::WithParamInterface<int> {};

TEST_P(AlarmStepBack, RejudgesEveryAlarmFromTheNewNow) {
    const int step = GetParam();
    const int every = add(REPEAT_MODE_EVERY_TIME, -1, -1, -1, 0, 0, 5);
    // Due 22 s after the step (for -2 h: a time of day already passed today
    // before the step, so its next firing was tomorrow's).
    struct tm daily {};
    const time_t dailyAt = start_ + step + 30;
    localtime_r(&dailyAt, &daily);
    const int day =
        add(REPEAT_MODE_EVERY_DAY, -1, -1, -1, daily.tm_hour, daily.tm_min, daily.tm_sec);
    const int once = addOnceAt(start_ + 3 * 3600);
    ASSERT_GT(every, 0);
    ASSERT_GT(day, 0);
    ASSERT_GT(once, 0);
    run(7);
    ASSERT_EQ(firedBy(every), (std::vector<int64_t>{start_ + 5}));

    // The wall clock goes back by step while one second passes.
    now_ += step + 1;
    boot_ += 1000;
    tickOnce();
    run(30);

    const int64_t s = step;
    EXPECT_EQ(firedBy(every),
              (std::vector<int64_t>{start_ + 5, start_ + s + 10, start_ + s + 15, start_ + s + 20,
                                    start_ + s + 25, start_ + s + 30, start_ + s + 35}));
    EXPECT_EQ(firedBy(day), (std::vector<int64_t>{dailyAt}));
    EXPECT_TRUE(firedBy(once).empty());
    const auto items = table();
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) {
        if (item.timerId == static_cast<uint32_t>(once)) {
            EXPECT_EQ(item.timestamp, start_ + 3 * 3600);
        }
    }
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"Clock stepped by " + std::to_string(step) + " s\n"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, AlarmStepBack, ::testing::Values(-2 * 3600, -86400),
                         [](const auto& p) {
                             return std::string(p.param == -86400 ? "OneDay" : "TwoHours");
                         });

TEST_F(AlarmSteps, ASuspendIsNoStepAndAStepForwardKeepsTheHandlingOfMissedAlarms) {
    const int every = add(REPEAT_MODE_EVERY_TIME, -1, -1, -1, 0, 1, 0);
    const int once = addOnceAt(start_ + 120);
    ASSERT_GT(every, 0);
    ASSERT_GT(once, 0);

    // A suspend of an hour: both clocks move; the missed alarms are handled
    // as missed, and no step is logged.
    now_ += 3600;
    boot_ += 3600 * 1000;
    tickOnce();
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "Move out of time timer: " + std::to_string(every) + ", " + std::to_string(now_) +
                      ", " + std::to_string(start_ + 60) +
                      ", next = " + std::to_string(start_ + 3660) + "\n",
                  "Remove out of time timer: " + std::to_string(once) + ", " +
                      std::to_string(now_) + ", " + std::to_string(start_ + 120) + "\n"}));

    // A step forward of a day: logged, then the same handling.
    now_ += 86400;
    boot_ += 1000;
    tickOnce();
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Clock stepped by 86399 s\n",
                              "Move out of time timer: " + std::to_string(every) + ", " +
                                  std::to_string(now_) + ", " + std::to_string(start_ + 3660) +
                                  ", next = " + std::to_string(now_ + 60) + "\n"}));
    EXPECT_TRUE(fired_.empty());
}

}  // namespace
}  // namespace dlk::timer::test
