// <dlk.hpp> in one process: the error categories, the log formatter, and
// alarm handles on a loop of the test's own (the library's alarm service,
// real 1 s interval alarms; the loop lives until the process ends, as the
// service's tick does).
#include <gtest/gtest.h>
#include <uv.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlk.hpp"
#include "support/run_until.h"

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
        {dlk::BusError::NameRefused, "dlk.bus",   "the bus's policy does not let this process own the bus name (AccessDenied)"},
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

enum class Command : std::uint16_t { Ring = 0x1001 };
enum class Named { Idle };
std::ostream& operator<<(std::ostream& os, Named) { return os << "idle"; }
struct Point {
    int x, y;
};
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << p.x << ',' << p.y; }

TEST(TheLogFormatter, AppliesTheFieldsModuleCodeUses) {
    struct Row {
        std::string got;
        const char* want;
    };
    const char* none = nullptr;
    // clang-format off
    const Row rows[] = {
        // The line of the report: a format no longer moves the arguments.
        {dlk::log::format("cmd {:#x} n={}", 0x1234, 4),        "cmd 0x1234 n=4"},
        {dlk::log::format("cmd {:#06x} n={:>3}", 0x12, 4),     "cmd 0x0012 n=  4"},
        // Integer types and their prefixes.
        {dlk::log::format("{:x} {:X} {:o} {:b} {:d}", 255, 255, 8, 5, 12), "ff FF 10 101 12"},
        {dlk::log::format("{:#x} {:#X} {:#o} {:#b}", 255, 255, 8, 5), "0xff 0XFF 010 0b101"},
        {dlk::log::format("{:#o} {:#x}", 0, 0),                 "0 0x0"},
        {dlk::log::format("{:x} {:#b}", -255, -2),              "-ff -0b10"},
        {dlk::log::format("{:x}", UINT64_MAX),                  "ffffffffffffffff"},
        {dlk::log::format("{}", INT64_MIN),                     "-9223372036854775808"},
        {dlk::log::format("{:b}", INT8_MIN),                    "-10000000"},
        // Zeros go after the sign and the prefix; an alignment turns them off.
        {dlk::log::format("{:08x} {:#010x}", 0xbeef, 0xbeef),   "0000beef 0x0000beef"},
        {dlk::log::format("{:05} {:<05}|", -42, 7),             "-0042 7    |"},
        // Width and alignment: numbers right, texts left by default.
        {dlk::log::format("[{:5}] [{:<5}] [{:^5}]", 42, 42, 42), "[   42] [42   ] [ 42  ]"},
        {dlk::log::format("[{:6}] [{:>6}] [{:*^7}]", "ab", "ab", "ab"), "[ab    ] [    ab] [**ab***]"},
        {dlk::log::format("[{:-<4}] [{:3}]", 'b', 'c'),         "[b---] [c  ]"},
        {dlk::log::format("[{:2}] [{:.0}]", "long", "long"),    "[long] []"},
        // Precision: digits of floating point, characters of a text.
        {dlk::log::format("{:.2f} {:8.3f} {:08.2f}", 3.14159, 3.14159, -3.14159),
                                                               "3.14    3.142 -0003.14"},
        {dlk::log::format("{:.3} {:.2e} {:g}", 3.14159, 12345.0, 0.5), "3.14 1.23e+04 0.5"},
        {dlk::log::format("{:05f}|{:>6}", HUGE_VAL, -HUGE_VAL),  "  inf|  -inf"},
        {dlk::log::format("{:.3}|{:.3s}", "abcdef", std::string("abcdef")), "abc|abc"},
        // Texts are measured in UTF-8 characters, and never cut inside one.
        {dlk::log::format("[{:4}] [{:.1}]", "\xc3\xa4" "b", "\xc3\xa4" "b"), "[\xc3\xa4" "b  ] [\xc3\xa4]"},
        // Small integers are numbers, char is a character (or its code).
        {dlk::log::format("{} {:x} {:d} {:x}", std::uint8_t{7}, std::uint8_t{200}, 'A', true),
                                                               "7 c8 65 1"},
        // Enums: by their operator<< if they have one, else by their number.
        {dlk::log::format("{:#x} {} {} {:d}", Command::Ring, Command::Ring, Named::Idle, Named::Idle),
                                                               "0x1001 4097 idle 0"},
        // Anything streamable takes width and alignment.
        {dlk::log::format("[{:>5}] [{}]", Point{1, 2}, Point{3, 4}), "[  1,2] [3,4]"},
        {dlk::log::format("{} {:>7}", none, none),              "(null)  (null)"},
    };
    // clang-format on
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(TheLogFormatter, ShowsAFieldItCannotApplyAndKeepsTheArgumentForTheNext) {
    struct Row {
        std::string got;
        const char* want;
    };
    // clang-format off
    const Row rows[] = {
        {dlk::log::format("cmd {:q} n={}", 0x1234),            "cmd {?:q} n=4660"},
        // Positional, named and nested fields.
        {dlk::log::format("{0} {name} {}", 1),                 "{?0} {?name} 1"},
        {dlk::log::format("{:{}} {}", 5),                      "{?:{}} 5"},
        // Options this formatter does not have.
        {dlk::log::format("{:+} {: } {:L} {:c} {}", 1),        "{?:+} {?: } {?:L} {?:c} 1"},
        {dlk::log::format("{:#} {:xx} {:.} {:5.x} {}", 2),     "{?:#} {?:xx} {?:.} {?:5.x} 2"},
        // A width or precision beyond 1024 is refused, not allocated.
        {dlk::log::format("{:99999999999} {:.2000} {}", 3),    "{?:99999999999} {?:.2000} 3"},
        {dlk::log::format("[{:1024}]", "").size() == 1026 ? "wide" : "narrow", "wide"},
        // A type or option that does not fit the argument.
        {dlk::log::format("{:x} {}", "text"),                  "{?:x} text"},
        {dlk::log::format("{:.2} {}", 7),                      "{?:.2} 7"},
        {dlk::log::format("{:x} {}", 1.5),                     "{?:x} 1.5"},
        {dlk::log::format("{:08} {:#} {}", "ab"),              "{?:08} {?:#} ab"},
        {dlk::log::format("{:f} {:.1} {}", Point{1, 2}),       "{?:f} {?:.1} 1,2"},
        {dlk::log::format("{:#d} {:s} {}", 9),                 "{?:#d} {?:s} 9"},
        // Without an argument left: a usable field stays as written, the others are shown.
        {dlk::log::format("{} {:x} {:q}", 1),                  "1 {:x} {?:q}"},
        {dlk::log::format("a {:<3"),                           "a {:<3"},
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
    // Runs the loop until pred holds; after 30 s the test fails at the
    // calling line.
    bool runUntil(const std::function<bool()>& pred, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
        return dlk::test::runLoopUntil(&loop_, pred, std::chrono::seconds(30), file, line);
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
