// The service's log lines, read straight from the log queue (no output
// thread runs in these tests).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Framework/libuvEngine/workday.h"
#include "dlk_log.h"
#include "tests/Timer/alarm_fixture.h"
#include "tests/support/log_capture.h"

namespace dlk::timer::test {
namespace {

// Fills the date and time fields a test leaves open. An every-day alarm with hour 8 and this value
// as its minute, added at 12:00, comes out at 08:00:00 on the next day.
constexpr int kNow = -1;

// Each read of the queue takes the lines out, so an expectation covers just what was logged since
// the read before it. A test therefore drops the lines of its own preparation with a bare
// takeLines().
class AlarmMessages : public AlarmClockTest {
protected:
    void SetUp() override {
        AlarmClockTest::SetUp();
        DLK_EnableLogOut();
        DLK_EnableLogLevel(LOG_All, 1);
        // Empties the queue of what the set-up left there; otherwise the first expectation would
        // see those lines too.
        takeLines();
        now_ = start_;
    }
    // Every queued line, its prefix "[file] - function(line):" cut off, with
    // its level.
    std::vector<std::pair<int, std::string>> takeLines() {
        std::vector<std::pair<int, std::string>> lines;
        for (const dlk::test::LogRecord& r : dlk::test::takeQueued()) {
            // The first "):" ends the prefix, so a later one in the message does no harm. A line
            // without it is kept whole and then fails the comparison visibly.
            const auto body = r.text.find("):");
            EXPECT_EQ(r.text.rfind("[", 0), 0u) << r.text;
            lines.emplace_back(r.level,
                               body == std::string::npos ? r.text : r.text.substr(body + 2));
        }
        return lines;
    }
    // Compares the complete list: an extra line, another order or another level fails as well as a
    // wrong text.
    void expectLines(std::vector<std::pair<int, std::string>> expected) {
        EXPECT_EQ(takeLines(), expected);
    }
    // The add and re-add lines print the time as 32 unsigned bits, while the out-of-time lines
    // print it in full.
    std::string u32(time_t t) { return std::to_string(static_cast<uint32_t>(t)); }

    const time_t start_ = utcTime({2026, 6, 10, 12, 0, 0});
};

TEST_F(AlarmMessages, AddAndRefusal) {
    ASSERT_EQ(addOnce({2026, 6, 10, 12, 0, 5}, 3), 1);
    ASSERT_EQ(add(REPEAT_MODE_EVERY_DAY, kNow, kNow, kNow, 8, kNow, 0), 2);
    // Two seconds before now, hence the -2 in the expected line.
    ASSERT_EQ(addOnce({2026, 6, 10, 11, 59, 58}), -1);
    // An interval of zero gives no time at all: the line shows 0 as the timestamp and 0 minus now,
    // -1781092800, as the distance.
    ASSERT_EQ(add(REPEAT_MODE_EVERY_TIME, kNow, kNow, kNow, 0, 0, 0), -1);
    expectLines({
        {LOG_Debug,
         "Add: 1 [2026-06-10 12:00:05] at [2026-06-10 12:00:05], repMode = NONE, "
         "priority = 3, Timestamp = " +
             u32(start_ + 5) + "\n"},
        {LOG_Debug,
         "Add: 2 [1900-00-00 08:00:00] at [2026-06-11 08:00:00], repMode = "
         "EVERY_DAY, priority = 0, Timestamp = " +
             u32(utcTime({2026, 6, 11, 8, 0, 0})) + "\n"},
        {LOG_Debug, "Add Timer Error: [2026-06-10 11:59:58], repMode = NONE(1), -2, " +
                        u32(start_ - 2) + "/" + u32(start_) + "\n"},
        {LOG_Debug, "Add Timer Error: [1899-00-4294967295 00:00:00], repMode = EVERY_TIME(8), " +
                        std::to_string(static_cast<int32_t>(-static_cast<uint32_t>(start_))) +
                        ", 0/" + u32(start_) + "\n"},
    });
}

TEST_F(AlarmMessages, BadArgumentsAndUnknownIds) {
    EXPECT_EQ(
        AlarmTimerAdd(-1, -1, -1, -1, -1, -1, 0, REPEAT_MODE_NONE, nullptr, 0, nullptr, nullptr),
        -1);
    EXPECT_EQ(add(static_cast<RepeatMode>(11), kNow, kNow, kNow, 8, 0, 0), -1);
    // The mode is printed unsigned, so all bits set must read 4294967295 and not -1.
    EXPECT_EQ(add(static_cast<RepeatMode>(0xFFFFFFFFu), kNow, kNow, kNow, 8, 0, 0), -1);
    EXPECT_EQ(add(REPEAT_MODE_WEEKDAY, kNow, kNow, kNow, 8, 0, 0, 0x100), -1);
    EXPECT_EQ(AlarmTimerRemove(77), -2);
    expectLines({
        {LOG_Error, "Input Params Error: pOnTimerCb = (nil)\n"},
        {LOG_Error, "Input Params Error: repMode = 11\n"},
        {LOG_Error, "Input Params Error: repMode = 4294967295\n"},
        {LOG_Error, "Input Params Error: weekDayMask = 0x100\n"},
        {LOG_Error, "Can't find item: 77\n"},
    });
}

TEST_F(AlarmMessages, TickReaddOutOfTimeMoveAndRepeatError) {
    bus::storeWorkDayTable([] {
        WorkDayTable t{};
        t.year = 2026;
        return t;  // every day a work day
    }());
    ASSERT_EQ(add(REPEAT_MODE_EVERY_DAY, kNow, kNow, kNow, 12, 0, 1), 1);
    ASSERT_EQ(addOnce({2026, 6, 10, 12, 0, 2}), 2);
    takeLines();
    // Alarm 1 is due exactly now, fires and moves on by 86400 seconds.
    tickAt(start_ + 1);
    // Alarm 2 was due at second 2 and is met 11 seconds late; being a one-shot, it is removed.
    tickAt(start_ + 13);
    expectLines({
        {LOG_Debug, "Readd Timer: 1 at [2026-06-11 12:00:01], repMode = EVERY_DAY, Timestamp = " +
                        u32(start_ + 1 + 86400) + "\n"},
        {LOG_Warn, "Remove out of time timer: 2, " + std::to_string(start_ + 13) + ", " +
                       std::to_string(start_ + 2) + "\n"},
    });

    // The daily alarm missed by an hour (a suspend): moved on, not removed.
    const time_t missed = start_ + 1 + 86400;
    // Due on 11 June at 12:00:01 and met at 13:00:01, the alarm goes to 12 June at 12:00:01,
    // counted from its due time and not from the tick.
    tickAt(missed + 3600);
    expectLines({
        {LOG_Warn, "Move out of time timer: 1, " + std::to_string(missed + 3600) + ", " +
                       std::to_string(missed) + ", next = " + std::to_string(missed + 86400) +
                       "\n"},
    });

    // A work-day alarm on 31 December: the next day lies in a year without
    // a table, for which it waits.
    now_ = utcTime({2026, 12, 31, 7, 0, 0});
    ASSERT_EQ(add(REPEAT_MODE_WORKDAY, kNow, kNow, kNow, 8, 0, 0), 3);
    takeLines();
    // The every-day alarm, last set for 12 June, is overdue in this tick too and comes first in
    // the fire order. Other lines may thus precede the one about alarm 3, so just the last is
    // checked.
    tickAt(utcTime({2026, 12, 31, 8, 0, 0}));
    const auto lines = takeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (std::pair<int, std::string>{
                                LOG_Info, "Timer 3 waits for the work-day table of 2027\n"}));

    // The controller answers it holds no table for 2027: deleted.
    bus::storeWorkDayTable([] {
        // A negated year says that there is no table for that year.
        WorkDayTable none{};
        none.year = -2027;
        return none;
    }());
    takeLines();
    tickAt(utcTime({2026, 12, 31, 8, 0, 1}));
    expectLines({{LOG_Error, "Timer 3 repeat error: ret = 0, timestamp = 0\n"}});
    EXPECT_EQ(table().size(), 1u);  // the every-day alarm
}

}  // namespace
}  // namespace dlk::timer::test
