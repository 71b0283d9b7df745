// <dlk.hpp> in one process: the error categories, the log formatter, and
// alarm handles on a loop of the test's own (the library's alarm service,
// real 1 s interval alarms; the loop lives until the process ends, as the
// service's tick does).
#include <gtest/gtest.h>
#include <uv.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlk.hpp"

namespace {

TEST(TheErrorCategories, GiveTheSameNumberAMeaningPerFamily) {
    struct Row {
        std::error_code ec;
        const char* category;
        const char* message;
    };
    // clang-format off
    const Row rows[] = {
        {dlk::busResult(-1),      "dlk.bus",      "bad argument or text too long"},
        {dlk::alarmResult(-1),    "dlk.alarm",    "bad argument or a time that cannot be scheduled"},
        {dlk::mailResult(-1),     "dlk.mail",     "an input is missing or empty"},
        {dlk::transferResult(-1), "dlk.transfer", "request refused"},
        {dlk::logResult(-29),     "dlk.log",      "no log archive to upload"},
        {dlk::busResult(-5),      "dlk.bus",      "the bus name is owned by another process"},
        {dlk::transferResult(-28),"dlk.transfer", "timed out or cancelled"},
        {dlk::mailResult(-20),    "dlk.mail",     "the message cannot be built"},
        {dlk::transferResult(-52),"dlk.transfer", "dlk.transfer error -52"},
    };
    // clang-format on
    for (const Row& r : rows) {
        EXPECT_TRUE(r.ec) << r.message;
        EXPECT_STREQ(r.ec.category().name(), r.category);
        EXPECT_EQ(r.ec.message(), r.message);
    }
    EXPECT_NE(dlk::busResult(-1), dlk::alarmResult(-1));
    EXPECT_EQ(dlk::busResult(-5), dlk::BusError::NameTaken);
    EXPECT_EQ(dlk::busResult(DLK_BUS_NOT_RUNNING), dlk::BusError::NotRunning);
    EXPECT_EQ(dlk::busResult(-13).message(), "the destination module is not running");
    EXPECT_EQ(dlk::transferResult(-28), dlk::TransferError::TimedOut);
    EXPECT_NE(dlk::transferResult(-28), dlk::AlarmError::BadArgument);
    // Success, and the positive results of calls that return an id.
    EXPECT_FALSE(dlk::busResult(0));
    EXPECT_FALSE(dlk::alarmResult(7));
    std::error_code ec = dlk::MailError::SendFailed;
    EXPECT_EQ(ec.value(), -33);
}

TEST(TheLogFormatter, FillsPlaceholdersInOrder) {
    struct Row {
        std::string got;
        const char* want;
    };
    // clang-format off
    const Row rows[] = {
        {dlk::log::format("plain"),                       "plain"},
        {dlk::log::format("{} + {} = {}", 1, 2, 3),        "1 + 2 = 3"},
        {dlk::log::format("{}:{}", std::string("a"), 'b'), "a:b"},
        {dlk::log::format("{{}} {}", 5),                   "{} 5"},
        {dlk::log::format("{} {}", 1),                     "1 {}"},
        {dlk::log::format("{}", 1, 2),                     "1"},
        {dlk::log::format("end {", 1),                     "end {"},
        {dlk::log::format("{}", std::string_view("sv")),   "sv"},
    };
    // clang-format on
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

// The alarm service on a private loop; every test ends with an empty loop.
class AlarmHandles : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        ASSERT_EQ(uv_loop_init(&loop_), 0);
        ASSERT_FALSE(dlk::Alarms::start(&loop_));
    }
    // Runs the loop until pred holds after a turn (the test's TIMEOUT bounds it).
    void runUntil(const std::function<bool()>& pred) {
        while (!pred()) uv_run(&loop_, UV_RUN_ONCE);
    }
    dlk::Alarm every1s(std::function<void()> f) {
        std::error_code ec;
        dlk::Alarm a =
            dlk::Alarms::add(dlk::AlarmSchedule::every(std::chrono::seconds(1)), std::move(f), ec);
        EXPECT_FALSE(ec) << ec.message();
        return a;
    }

    // The service's tick stays on the loop for the rest of the process, so
    // the loop does too (static storage; never closed).
    static inline uv_loop_t loop_{};
};

TEST_F(AlarmHandles, StopFiringWhenDestroyedInsideTheirOwnCallback) {
    int selfFired = 0, otherFired = 0;
    dlk::Alarm self;
    self = every1s([&] {
        if (++selfFired == 2) self = dlk::Alarm();  // the handle goes inside its callback
    });
    dlk::Alarm other = every1s([&] { ++otherFired; });
    ASSERT_TRUE(self);
    const std::uint32_t selfId = self.id();
    // The other alarm fires on after self's last firing; by its fourth
    // firing self had two more chances.
    runUntil([&] { return otherFired >= 4; });
    EXPECT_EQ(selfFired, 2);
    EXPECT_FALSE(self);
    // The deferred removal really took it out of the library's table.
    EXPECT_EQ(AlarmTimerRemove(selfId), -2);
}

TEST_F(AlarmHandles, ThatOutliveARestartNeverRemoveTheAlarmThatReusedTheirId) {
    int oldFired = 0, newFired = 0;
    dlk::Alarm before = every1s([&] { ++oldFired; });
    dlk::Alarms::restart();
    dlk::Alarm after = every1s([&] { ++newFired; });
    // Ids count from 1 again after the restart.
    ASSERT_EQ(before.id(), after.id());
    before.cancel();
    runUntil([&] { return newFired >= 2; });
    EXPECT_TRUE(after);
    // The old alarm is silenced even though it could not be removed by id.
    EXPECT_EQ(oldFired, 0);
    after.cancel();
    EXPECT_EQ(AlarmTimerRemove(1), 1);  // the old one, still in the table
}

TEST_F(AlarmHandles, CatchWhatACallbackThrowsAndKeepFiring) {
    int fired = 0;
    dlk::Alarm a = every1s([&] {
        ++fired;
        throw std::runtime_error("alarm callback failure");
    });
    runUntil([&] { return fired >= 2; });
    EXPECT_EQ(fired, 2);
}

TEST_F(AlarmHandles, ReportABadScheduleAsAnAlarmError) {
    std::error_code ec;
    dlk::Alarm a = dlk::Alarms::add(
        dlk::AlarmSchedule::every(std::chrono::seconds(0)), [] {}, ec);
    EXPECT_FALSE(a);
    EXPECT_EQ(ec, dlk::AlarmError::BadArgument);
    EXPECT_THROW(dlk::Alarms::add(dlk::AlarmSchedule::weekdays(0x80u << 1, 7, 0), [] {}),
                 std::system_error);
}

TEST_F(AlarmHandles, TakeCallbacksWithTheEventOrWithNothing) {
    std::vector<std::uint32_t> ids;
    std::int64_t lastTime = 0;
    dlk::Alarm a = dlk::Alarms::add(dlk::AlarmSchedule::every(std::chrono::seconds(1)),
                                    [&](const dlk::AlarmEvent& e) {
                                        ids.push_back(e.id);
                                        lastTime = e.time;
                                    });
    std::function<void()> plain = [] {};
    dlk::Alarm b = dlk::Alarms::add(dlk::AlarmSchedule::every(std::chrono::seconds(1)), plain);
    runUntil([&] { return ids.size() >= 1; });
    EXPECT_EQ(ids.front(), a.id());
    EXPECT_GT(lastTime, 1700000000);
    // Moving a handle moves the ownership, not the alarm.
    dlk::Alarm moved = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.id(), ids.front());
}

}  // namespace
