// First fire times and re-schedules of every repeat mode, under a test clock,
// in UTC and in a zone with daylight saving.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/Timer/alarm_fixture.h"

namespace dlk::timer::test {
namespace {

constexpr int kNow = -1;  // "the current value" for a date or time argument

// One row of the table that drives AlarmSchedule. now and fires are local times in tz with month
// 1-12, while the fields from year to second go to AlarmTimerAdd unchanged, so 126, 6, 3 means 3
// July 2026 and matches {2026, 7, 3} in fires. The check stops where the list ends; a repeating
// alarm then still has a later time, which the row leaves open.
struct ScheduleCase {
    const char* name;
    const char* tz;
    Local now;
    RepeatMode mode;
    // As AlarmTimerAdd takes them: year - 1900, month 0-11.
    int year, month, day, hour, minute, second;
    // Days count from Sunday at bit 0, so 0x22 (bits 1 and 5) is Monday and Friday. Mask 0 stands
    // for Sundays, and bit 7 is a second way to name Sunday.
    uint32_t mask;
    // The first fire time, then the fire time after each firing. Empty: the
    // add is refused.
    std::vector<Local> fires;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the bytes of the struct; it has to stay in the struct's namespace for that.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface and not TestWithParam, because AlarmClockTest already derives from
// ::testing::Test and TestWithParam would bring in a second copy of that base.
class AlarmSchedule : public AlarmClockTest, public ::testing::WithParamInterface<ScheduleCase> {};

// Adds one alarm and moves the clock from one expected time straight to the next. Each pass reads
// the time held in the table, then ticks at exactly that second; the re-schedule made by that tick
// is what the next pass reads. For EveryDayLaterToday the table holds 10 June 08:00, the tick
// there fires it, and the second pass finds 11 June 08:00.
TEST_P(AlarmSchedule, FiresAtEachExpectedTime) {
    const ScheduleCase& c = GetParam();
    // Must come before localTime, which converts in the zone set at that moment; SetUp has left it
    // at UTC.
    setZone(c.tz);
    now_ = localTime(c.now);
    const int id = add(c.mode, c.year, c.month, c.day, c.hour, c.minute, c.second, c.mask);
    // A refusal has to show in three places: the return value, the cause and an empty table. The
    // early return keeps such a row away from the ASSERT_GT below.
    if (c.fires.empty()) {
        EXPECT_EQ(id, -1);
        EXPECT_EQ(errno_, -1);
        EXPECT_TRUE(table().empty());
        return;
    }
    ASSERT_GT(id, 0);
    // errno_ starts at 12345, so 0 proves that a successful add writes the cause too.
    EXPECT_EQ(errno_, 0);
    for (size_t i = 0; i < c.fires.size(); ++i) {
        const time_t expected = localTime(c.fires[i]);
        // onlyTimestamp also fails the test unless the table holds exactly one alarm, which
        // catches a re-schedule that leaves the old entry behind.
        ASSERT_EQ(onlyTimestamp(), expected) << "fire " << i;
        tickAt(expected);
        // One firing per tick: a count of i + 2 would mean the alarm rang twice in the same
        // second.
        ASSERT_EQ(fired_.size(), i + 1) << "fire " << i;
        // The planned time and the time of the tick are the same second here, so one value in the
        // row serves for both.
        EXPECT_EQ(fired_.back(), (Fired{static_cast<uint32_t>(id), expected}));
    }
    // A one-shot leaves the table once it has fired; a repeating alarm keeps its entry, so nothing
    // is asserted for the other modes.
    if (c.mode == REPEAT_MODE_NONE) {
        EXPECT_TRUE(table().empty());
    }
}

// Dates that don't exist roll over as mktime normalises them, and the next month is counted from
// the date reached. Day 31 from January 2026 gives 31 January, then 31 February, which is 3 March
// (31 - 28), then 3 April; in leap year 2028 the second is 2 March. The time of day comes from the
// request again: after 03:30 on the gap day the alarm is back at 02:30. In an interval a negative
// part counts as 0: 20 minutes and -3 seconds run 20 minutes, while 0 hours and -1 minutes leave
// nothing and are refused.
const ScheduleCase kCases[] = {
    // One-shot alarms and the acceptance boundary.
    {"NoneAllNowFiresThisSecond",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_NONE,
     kNow,
     kNow,
     kNow,
     kNow,
     kNow,
     kNow,
     0,
     {{2026, 6, 10, 12, 0, 0}}},
    {"NoneInTheFuture",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_NONE,
     126,
     6,
     3,
     12,
     0,
     0,
     0,
     {{2026, 7, 3, 12, 0, 0}}},
    {"NoneTwoSecondsPastIsRefused",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_NONE,
     kNow,
     kNow,
     kNow,
     11,
     59,
     58,
     0,
     {}},
    {"NoneNormalisesHour25",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_NONE,
     kNow,
     kNow,
     kNow,
     25,
     0,
     0,
     0,
     {{2026, 6, 11, 1, 0, 0}}},

    // Every day.
    {"EveryDayLaterToday",
     "UTC",
     {2026, 6, 10, 7, 0, 0},
     REPEAT_MODE_EVERY_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2026, 6, 10, 8, 0, 0}, {2026, 6, 11, 8, 0, 0}, {2026, 6, 12, 8, 0, 0}}},
    {"EveryDayPassedStartsTomorrow",
     "UTC",
     {2026, 6, 10, 10, 0, 0},
     REPEAT_MODE_EVERY_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2026, 6, 11, 8, 0, 0}, {2026, 6, 12, 8, 0, 0}}},
    {"EveryDayIntoTheNewYear",
     "UTC",
     {2026, 12, 31, 9, 0, 0},
     REPEAT_MODE_EVERY_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2027, 1, 1, 8, 0, 0}, {2027, 1, 2, 8, 0, 0}}},

    // Day of the month.
    {"MonthDayPassedGoesToNextMonth",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_MONTH_DAY,
     kNow,
     kNow,
     5,
     8,
     0,
     0,
     0,
     {{2026, 7, 5, 8, 0, 0}, {2026, 8, 5, 8, 0, 0}}},
    {"MonthDayPassedInDecember",
     "UTC",
     {2026, 12, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_MONTH_DAY,
     kNow,
     kNow,
     5,
     8,
     0,
     0,
     0,
     {{2027, 1, 5, 8, 0, 0}, {2027, 2, 5, 8, 0, 0}}},
    {"MonthDay15AcrossTheYear",
     "UTC",
     {2026, 12, 1, 12, 0, 0},
     REPEAT_MODE_EVERY_MONTH_DAY,
     kNow,
     kNow,
     15,
     8,
     0,
     0,
     0,
     {{2026, 12, 15, 8, 0, 0}, {2027, 1, 15, 8, 0, 0}}},
    {"MonthDay31InAprilIsFirstOfMay",
     "UTC",
     {2026, 4, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_MONTH_DAY,
     kNow,
     kNow,
     31,
     8,
     0,
     0,
     0,
     {{2026, 5, 1, 8, 0, 0}, {2026, 6, 1, 8, 0, 0}}},
    {"MonthDay31FromJanuaryCommonYear",
     "UTC",
     {2026, 1, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_MONTH_DAY,
     kNow,
     kNow,
     31,
     8,
     0,
     0,
     0,
     {{2026, 1, 31, 8, 0, 0}, {2026, 3, 3, 8, 0, 0}, {2026, 4, 3, 8, 0, 0}}},
    {"MonthDay31FromJanuaryLeapYear",
     "UTC",
     {2028, 1, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_MONTH_DAY,
     kNow,
     kNow,
     31,
     8,
     0,
     0,
     0,
     {{2028, 1, 31, 8, 0, 0}, {2028, 3, 2, 8, 0, 0}}},

    // Day of the year.
    {"YearDay29FebInCommonYearIsFirstOfMarch",
     "UTC",
     {2026, 1, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_YEAR_DAY,
     kNow,
     1,
     29,
     8,
     0,
     0,
     0,
     {{2026, 3, 1, 8, 0, 0}, {2027, 3, 1, 8, 0, 0}}},
    {"YearDay29FebPassedRollsToNextYear",
     "UTC",
     {2026, 4, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_YEAR_DAY,
     kNow,
     1,
     29,
     8,
     0,
     0,
     0,
     {{2027, 3, 1, 8, 0, 0}}},
    {"YearDay29FebInLeapYear",
     "UTC",
     {2028, 1, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_YEAR_DAY,
     kNow,
     1,
     29,
     8,
     0,
     0,
     0,
     {{2028, 2, 29, 8, 0, 0}, {2029, 3, 1, 8, 0, 0}}},

    // Last day of the month, leap years by the Gregorian rule.
    {"LastDayFebruaryLeapYear",
     "UTC",
     {2028, 2, 10, 12, 0, 0},
     REPEAT_MODE_MONTH_LAST_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2028, 2, 29, 8, 0, 0}, {2028, 3, 31, 8, 0, 0}, {2028, 4, 30, 8, 0, 0}}},
    {"LastDayDecemberPassed",
     "UTC",
     {2026, 12, 31, 12, 0, 0},
     REPEAT_MODE_MONTH_LAST_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2027, 1, 31, 8, 0, 0}, {2027, 2, 28, 8, 0, 0}}},
    {"LastDay2000IsLeap",
     "UTC",
     {2000, 1, 10, 12, 0, 0},
     REPEAT_MODE_MONTH_LAST_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2000, 1, 31, 8, 0, 0}, {2000, 2, 29, 8, 0, 0}}},
    {"LastDay2100IsNotLeap",
     "UTC",
     {2100, 1, 10, 12, 0, 0},
     REPEAT_MODE_MONTH_LAST_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2100, 1, 31, 8, 0, 0}, {2100, 2, 28, 8, 0, 0}, {2100, 3, 31, 8, 0, 0}}},
    {"LastDay2400IsLeap",
     "UTC",
     {2400, 2, 1, 12, 0, 0},
     REPEAT_MODE_MONTH_LAST_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2400, 2, 29, 8, 0, 0}}},

    // Weekends and chosen weekdays (10 June 2026 is a Wednesday).
    {"WeekendFromWednesday",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_WEEKEND,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2026, 6, 13, 8, 0, 0}, {2026, 6, 14, 8, 0, 0}, {2026, 6, 20, 8, 0, 0}}},
    {"WeekendOnSaturdayBeforeTheTime",
     "UTC",
     {2026, 6, 13, 7, 0, 0},
     REPEAT_MODE_WEEKEND,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2026, 6, 13, 8, 0, 0}}},
    {"WeekdayMondayAndFridayFromTuesday",
     "UTC",
     {2026, 6, 9, 12, 0, 0},
     REPEAT_MODE_WEEKDAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0x22,
     {{2026, 6, 12, 8, 0, 0}, {2026, 6, 15, 8, 0, 0}, {2026, 6, 19, 8, 0, 0}}},
    {"WeekdayMaskZeroIsSundays",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_WEEKDAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2026, 6, 14, 8, 0, 0}, {2026, 6, 21, 8, 0, 0}}},
    {"WeekdayMaskBit7IsSundays",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_WEEKDAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0x82,
     {{2026, 6, 14, 8, 0, 0}}},
    {"WeekdayMaskWithoutDaysIsRefused",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_WEEKDAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0x100,
     {}},

    // Fixed intervals.
    {"EveryFiveMinutes",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_TIME,
     kNow,
     kNow,
     kNow,
     kNow,
     5,
     0,
     0,
     {{2026, 6, 10, 12, 5, 0}, {2026, 6, 10, 12, 10, 0}}},
    {"EveryTwentyMinutes",
     "UTC",
     {2026, 6, 10, 23, 30, 0},
     REPEAT_MODE_EVERY_TIME,
     kNow,
     kNow,
     kNow,
     0,
     20,
     -3,
     0,
     {{2026, 6, 10, 23, 50, 0}, {2026, 6, 11, 0, 10, 0}, {2026, 6, 11, 0, 30, 0}}},
    {"EveryTimeWithoutIntervalIsRefused",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     REPEAT_MODE_EVERY_TIME,
     kNow,
     kNow,
     kNow,
     0,
     -1,
     0,
     0,
     {}},

    // Modes outside the ten are refused.
    {"ModeZeroIsRefused",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     static_cast<RepeatMode>(0),
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {}},
    {"ModeElevenIsRefused",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     static_cast<RepeatMode>(11),
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {}},
    // The whole 32-bit value counts, not only its low 8 bits.
    {"Mode257IsRefused",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     static_cast<RepeatMode>(257),
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {}},
    {"ModeAllOnesIsRefused",
     "UTC",
     {2026, 6, 10, 12, 0, 0},
     static_cast<RepeatMode>(0xFFFFFFFFu),
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {}},

    // Daylight saving: the local time of day holds across both changes
    // (29 March and 25 October 2026 in Berlin).
    {"BerlinEveryDayAcrossAutumnChange",
     "Europe/Berlin",
     {2026, 10, 23, 10, 0, 0},
     REPEAT_MODE_EVERY_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2026, 10, 24, 8, 0, 0}, {2026, 10, 25, 8, 0, 0}, {2026, 10, 26, 8, 0, 0}}},
    {"BerlinEveryDayAcrossSpringChange",
     "Europe/Berlin",
     {2026, 3, 27, 10, 0, 0},
     REPEAT_MODE_EVERY_DAY,
     kNow,
     kNow,
     kNow,
     23,
     30,
     0,
     0,
     {{2026, 3, 27, 23, 30, 0},
      {2026, 3, 28, 23, 30, 0},
      {2026, 3, 29, 23, 30, 0},
      {2026, 3, 30, 23, 30, 0}}},
    // 02:30 does not exist on 29 March: that day fires at 03:30, the next
    // day again at 02:30.
    {"BerlinEveryDayInsideTheGap",
     "Europe/Berlin",
     {2026, 3, 27, 10, 0, 0},
     REPEAT_MODE_EVERY_DAY,
     kNow,
     kNow,
     kNow,
     2,
     30,
     0,
     0,
     {{2026, 3, 28, 2, 30, 0}, {2026, 3, 29, 3, 30, 0}, {2026, 3, 30, 2, 30, 0}}},
    {"BerlinMonthDayIntoWinterTime",
     "Europe/Berlin",
     {2026, 9, 20, 10, 0, 0},
     REPEAT_MODE_EVERY_MONTH_DAY,
     kNow,
     kNow,
     15,
     8,
     0,
     0,
     0,
     {{2026, 10, 15, 8, 0, 0}, {2026, 11, 15, 8, 0, 0}}},
    {"BerlinWeekendAcrossAutumnChange",
     "Europe/Berlin",
     {2026, 10, 23, 10, 0, 0},
     REPEAT_MODE_WEEKEND,
     kNow,
     kNow,
     kNow,
     23,
     30,
     0,
     0,
     {{2026, 10, 24, 23, 30, 0}, {2026, 10, 25, 23, 30, 0}, {2026, 10, 31, 23, 30, 0}}},
    {"BerlinLastDayIntoSummerTime",
     "Europe/Berlin",
     {2026, 2, 10, 10, 0, 0},
     REPEAT_MODE_MONTH_LAST_DAY,
     kNow,
     kNow,
     kNow,
     8,
     0,
     0,
     0,
     {{2026, 2, 28, 8, 0, 0}, {2026, 3, 31, 8, 0, 0}}},
    {"BerlinEveryTwoHoursAcrossSpringChange",
     "Europe/Berlin",
     {2026, 3, 29, 0, 30, 0},
     REPEAT_MODE_EVERY_TIME,
     kNow,
     kNow,
     kNow,
     2,
     0,
     0,
     0,
     {{2026, 3, 29, 3, 30, 0}, {2026, 3, 29, 5, 30, 0}}},
};

// The row's name becomes the last part of the test name, as in
// Modes/AlarmSchedule.FiresAtEachExpectedTime/NoneInTheFuture, so a new row needs a unique name
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, AlarmSchedule, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Daylight saving on the first conversion: an alarm set during summer time
// fires at that local time, not an hour later.
TEST_F(AlarmClockTest, TakesSummerTimeAtTheFirstConversion) {
    setZone("Europe/Berlin");
    // This is 14:00 in Berlin, so 08:00 has passed on 30 June and the every-day alarm below starts
    // on 1 July as well.
    now_ = utcTime({2026, 6, 30, 12, 0, 0});
    ASSERT_GT(addOnce({2026, 7, 1, 8, 0, 0}), 0);
    // 08:00 in summer time is UTC+2, hence 06:00 UTC; 07:00 UTC would mean that winter time was
    // used. The check has to come before the second add, as onlyTimestamp expects a single alarm.
    EXPECT_EQ(onlyTimestamp(), utcTime({2026, 7, 1, 6, 0, 0}));

    ASSERT_GT(add(REPEAT_MODE_EVERY_DAY, kNow, kNow, kNow, 8, 0, 0), 0);
    auto items = table();
    ASSERT_EQ(items.size(), 2u);
    // Both alarms fall on the same second, so the check doesn't depend on which of them comes
    // first.
    EXPECT_EQ(items[0].timestamp, utcTime({2026, 7, 1, 6, 0, 0}));
    EXPECT_EQ(items[1].timestamp, utcTime({2026, 7, 1, 6, 0, 0}));
}

// 02:30 on 25 October 2026 happens twice in Berlin (summer time, then winter
// time). It is always the first occurrence, whichever time the conversion
// before it was about.
TEST_F(AlarmClockTest, TakesTheFirstOccurrenceOfTheRepeatedAutumnHour) {
    setZone("Europe/Berlin");
    // The first 02:30 is still summer time, UTC+2, which is 00:30 UTC; the second comes an hour
    // later, at 01:30 UTC.
    const time_t firstOccurrence = utcTime({2026, 10, 25, 0, 30, 0});
    // A C library may keep the offset of its last conversion as the first guess for the next one.
    // Adding an alarm in winter, in summer and in winter again before the ambiguous time shows
    // whether the result depends on that.
    const struct {
        const char* name;
        Local before;  // a one-shot added just before, in another season
    } cases[] = {{"after a winter time", {2026, 12, 20, 9, 0, 0}},
                 {"after a summer time", {2027, 7, 20, 9, 0, 0}},
                 {"after a winter time again", {2027, 1, 20, 9, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs an empty table for the count of three below. The clock is installed
        // after the reset, so that the reset can't undo it.
        resetForTest();
        setClockForTest([this] { return now_; });
        // 14:00 in Berlin on 20 October: 02:30 has passed, so the daily alarm starts on the 21st.
        now_ = utcTime({2026, 10, 20, 12, 0, 0});
        ASSERT_GT(addOnce(c.before), 0);
        const int once = addOnce({2026, 10, 25, 2, 30, 0});
        ASSERT_GT(once, 0);
        ASSERT_GT(add(REPEAT_MODE_EVERY_DAY, kNow, kNow, kNow, 2, 30, 0), 0);
        // In fire order: the daily alarm on 21 October, the one-shot on the 25th, then the alarm
        // of the other season, which lies in December or in 2027.
        auto items = table();
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[1].timerId, static_cast<uint32_t>(once));
        EXPECT_EQ(items[1].timestamp, firstOccurrence);
        // The daily one rings on 21 October first, then each day up to the
        // change, and on the day itself at the first 02:30.
        time_t at = items[0].timestamp;
        EXPECT_EQ(at, utcTime({2026, 10, 21, 0, 30, 0}));
        // Four ticks, on 21, 22, 23 and 24 October, each at the time read from the front of the
        // table; the daily alarm stays in front as long as it is due before the one-shot.
        for (int day = 21; day < 25; ++day) {
            tickAt(at);
            at = table()[0].timestamp;
        }
        EXPECT_EQ(table()[0].timestamp, firstOccurrence);
    }
}

// An every-day alarm is 23 or 25 hours apart across a change, never 24.
TEST_F(AlarmClockTest, KeepsTheLocalTimeOfDayAcrossDaylightSavingChanges) {
    setZone("Europe/Berlin");
    now_ = utcTime({2026, 10, 23, 12, 0, 0});
    ASSERT_GT(add(REPEAT_MODE_EVERY_DAY, kNow, kNow, kNow, 8, 0, 0), 0);
    const time_t first = onlyTimestamp();
    // The clock stands at 14:00 local time, past 08:00, so the first firing is on the 24th: 08:00
    // at UTC+2 is 06:00 UTC. On the 25th, after the change, 08:00 is at UTC+1 and so 07:00 UTC.
    EXPECT_EQ(first, utcTime({2026, 10, 24, 6, 0, 0}));
    tickAt(first);
    EXPECT_EQ(onlyTimestamp(), utcTime({2026, 10, 25, 7, 0, 0}));
    // 25 hours, or 90000 seconds; adding a fixed 86400 would ring at 07:00 local time.
    EXPECT_EQ(onlyTimestamp() - first, 86400 + 3600);
}

// The three alarms are given 4 April 2020, long past under this clock, and are still accepted,
// because these modes don't use the full date. The table then shows which fields a mode overwrites
// with -1 and which it keeps as given.
TEST_F(AlarmClockTest, KeepsTheRequestedFieldsAndTheNormalisedOnes) {
    now_ = utcTime({2026, 6, 10, 12, 0, 0});
    ASSERT_GT(add(REPEAT_MODE_WEEKDAY, 120, 3, 4, 8, 0, 0, 0x80), 0);
    ASSERT_GT(add(REPEAT_MODE_EVERY_MONTH_DAY, 120, 3, 4, 8, 0, 0), 0);
    ASSERT_GT(add(REPEAT_MODE_EVERY_YEAR_DAY, 120, 3, 4, 8, 0, 0), 0);
    auto items = table();
    ASSERT_EQ(items.size(), 3u);
    // The table is in fire order, not in the order of adding, so each alarm is recognised by its
    // mode.
    for (const auto& item : items) {
        switch (item.repMode) {
            case REPEAT_MODE_WEEKDAY:
                // 0x80 was passed: bit 7 is folded onto bit 0, the other bit for Sunday.
                EXPECT_EQ(item.weekDayMask, 1u);
                EXPECT_EQ(item.year, 120);
                EXPECT_EQ(item.month, 3);
                break;
            case REPEAT_MODE_EVERY_MONTH_DAY:
                // The day alone picks the date in this mode, so the year and month given are
                // replaced by -1.
                EXPECT_EQ(item.year, -1);
                EXPECT_EQ(item.month, -1);
                EXPECT_EQ(item.day, 4);
                break;
            case REPEAT_MODE_EVERY_YEAR_DAY:
                // The month has to stay here, since it picks the date together with the day; the
                // year is dropped because the alarm returns in later years.
                EXPECT_EQ(item.year, -1);
                EXPECT_EQ(item.month, 3);
                break;
            default:
                // Without this an item of a mode that was not added would pass with its year,
                // month and mask unchecked.
                ADD_FAILURE() << "unexpected mode " << item.repMode;
        }
        EXPECT_EQ(item.hour, 8);
        EXPECT_NE(item.pOnTimerCb, nullptr);
        // onFire casts this pointer back to the fixture, so it has to come through unchanged.
        EXPECT_EQ(item.pUserData, this);
    }
}

TEST_F(AlarmClockTest, RefusesANullCallback) {
    now_ = utcTime({2026, 6, 10, 12, 0, 0});
    // Starts at 0, so the -1 checked below can come from the call alone.
    int err = 0;
    EXPECT_EQ(AlarmTimerAdd(-1, -1, -1, -1, -1, -1, 0, REPEAT_MODE_NONE, nullptr, 0, nullptr, &err),
              -1);
    EXPECT_EQ(err, -1);
    // pErrno is optional.
    EXPECT_EQ(
        AlarmTimerAdd(-1, -1, -1, -1, -1, -1, 0, REPEAT_MODE_NONE, nullptr, 0, nullptr, nullptr),
        -1);
    // Leaves out pErrno on the other way to be refused: the callback is there, but the interval is
    // zero.
    EXPECT_EQ(
        AlarmTimerAdd(-1, -1, -1, 0, 0, 0, 0, REPEAT_MODE_EVERY_TIME, &onFire, 0, this, nullptr),
        -1);
    EXPECT_TRUE(table().empty());
}

// The name follows mode & 0xFF: 257 is 0x101 and gives 1, NONE; 0x30A gives 10; all ones give 255,
// which has no name. AlarmTimerAdd looks at the full value instead and refuses 257. The strings
// for 9 and 10 carry the REPEAT_MODE_ prefix and those for 1 to 8 don't, so log text built from
// them differs in the same way.
TEST(DumpTimerRepeatModeString, NamesTheLowEightBits) {
    const struct {
        uint32_t mode;
        const char* name;
    } cases[] = {
        {0, "Unknown Mode"},
        {1, "NONE"},
        {2, "EVERY_DAY"},
        {3, "WORKDAY"},
        {4, "WEEKEND"},
        {5, "WEEKDAY"},
        {6, "EVERY_MONTH_DAY"},
        {7, "EVERY_YEAR_DAY"},
        {8, "EVERY_TIME"},
        {9, "REPEAT_MODE_MONTH_LAST_DAY"},
        {10, "REPEAT_MODE_HOLIDAY"},
        {11, "Unknown Mode"},
        {255, "Unknown Mode"},
        {257, "NONE"},
        {0x30A, "REPEAT_MODE_HOLIDAY"},
        {0xFFFFFFFFu, "Unknown Mode"},
    };
    for (const auto& c : cases) EXPECT_STREQ(DumpTimerRepeatModeString(c.mode), c.name) << c.mode;
}

}  // namespace
}  // namespace dlk::timer::test

namespace dlk::timer::test {
namespace {

// Any int in any argument, in every mode: a clear result, never a crash or
// undefined arithmetic, and the tick copes with whatever was accepted.
TEST_F(AlarmClockTest, SurvivesExtremeArguments) {
    now_ = utcTime({2026, 6, 10, 12, 0, 0});
    // The limits of int and their neighbours would overflow sums such as year + 1900 in plain int;
    // -1 asks for the current value, and 59 and 60 lie on either side of a full minute.
    const int values[] = {INT_MIN, INT_MIN + 1, -2, -1, 0, 59, 60, 1000, INT_MAX - 1, INT_MAX};
    // Guards against a run in which each add is refused: the loops would then show little and the
    // ticks at the end would have nothing to work on.
    int accepted = 0;
    // Modes 3 and 10, work day and holiday, are left out; a work-day alarm takes its days from a
    // stored table, and this test stores none. The loops make 8 * 6 * 10 = 480 adds.
    for (uint32_t mode : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u}) {
        for (int field = 0; field < 6; ++field) {
            for (int v : values) {
                // One field takes the extreme value while the others ask for 08:00:00 from the
                // current date, or for eight hours in EVERY_TIME, so the outcome turns on that
                // field.
                int args[6] = {-1, -1, -1, 8, 0, 0};
                args[field] = v;
                // Set anew for each call, so a value left by the previous add can't pass for the
                // result of this one.
                errno_ = 12345;
                // Mask 0x7F allows all seven days, so the weekday mode isn't refused for lack of a
                // day.
                const int id = add(static_cast<RepeatMode>(mode), args[0], args[1], args[2],
                                   args[3], args[4], args[5], 0x7F);
                if (id > 0) {
                    ++accepted;
                    EXPECT_EQ(errno_, 0);
                } else {
                    // A refusal is exactly -1 with cause -1; an id of 0 or another negative value
                    // fails here.
                    EXPECT_EQ(id, -1);
                    EXPECT_EQ(errno_, -1);
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);
    // Walk through a few days, a month and a year of ticks.
    for (time_t t : {now_, now_ + 5, now_ + 86400, now_ + 31 * 86400, now_ + 366 * 86400})
        tickAt(t);
}

}  // namespace
}  // namespace dlk::timer::test
