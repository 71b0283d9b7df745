// The work-day and holiday modes against a stored work-day table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Framework/libuvEngine/workday.h"
#include "tests/Timer/alarm_fixture.h"

namespace dlk::timer::test {
namespace {

constexpr int kNow = -1;

// 2026 with Saturdays, Sundays, 24 and 25 December off.
WorkDayTable table2026() {
    WorkDayTable t{};
    t.year = 2026;
    for (int yday = 0; yday < 365; ++yday) {
        const int wday = (4 + yday) % 7;  // 1 January 2026 is a Thursday
        t.dayFlags[yday] = (wday == 0 || wday == 6) ? 1 : 0;
    }
    t.dayFlags[357] = 1;  // 24 December
    t.dayFlags[358] = 1;  // 25 December
    return t;
}

struct CalendarCase {
    const char* name;
    bool withTable;
    Local now;
    RepeatMode mode;
    int hour;
    // Fire times in order.
    std::vector<Local> fires;
    // After the last firing (or at the add) the next day lies in a year
    // without a table: the alarm stays in the table without a fire time,
    // waiting for the table.
    bool waitsAfterLast;
};

void PrintTo(const CalendarCase& c, std::ostream* os) { *os << c.name; }

class AlarmCalendar : public AlarmClockTest, public ::testing::WithParamInterface<CalendarCase> {};

TEST_P(AlarmCalendar, FollowsTheWorkDayTable) {
    const CalendarCase& c = GetParam();
    if (c.withTable) bus::storeWorkDayTable(table2026());
    now_ = localTime(c.now);
    const int id = add(c.mode, kNow, kNow, kNow, c.hour, 0, 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(errno_, 0);
    for (size_t i = 0; i < c.fires.size(); ++i) {
        const time_t expected = localTime(c.fires[i]);
        ASSERT_EQ(onlyTimestamp(), expected) << "fire " << i;
        tickAt(expected);
        ASSERT_EQ(fired_.size(), i + 1);
    }
    const auto items = table();
    ASSERT_EQ(items.size(), 1u);
    if (c.waitsAfterLast) {
        EXPECT_EQ(items[0].timestamp, 0);
        tickAt(now_ + 86400 * 7);  // a waiting alarm never fires nor goes
        EXPECT_EQ(fired_.size(), c.fires.size());
        EXPECT_EQ(table().size(), 1u);
    } else {
        EXPECT_NE(items[0].timestamp, 0);
    }
}

const CalendarCase kCases[] = {
    {"WorkdayWithoutTableWaits", false, {2026, 12, 16, 7, 0, 0}, REPEAT_MODE_WORKDAY, 8, {}, true},
    {"HolidayWithoutTableWaits", false, {2026, 12, 16, 7, 0, 0}, REPEAT_MODE_HOLIDAY, 8, {}, true},
    // Friday after the time: Monday; then the work days up to the year's
    // end, skipping the weekend and the two holidays.
    {"WorkdaySkipsWeekendsAndHolidays",
     true,
     {2026, 12, 18, 10, 0, 0},
     REPEAT_MODE_WORKDAY,
     8,
     {{2026, 12, 21, 8, 0, 0},
      {2026, 12, 22, 8, 0, 0},
      {2026, 12, 23, 8, 0, 0},
      {2026, 12, 28, 8, 0, 0},
      {2026, 12, 29, 8, 0, 0},
      {2026, 12, 30, 8, 0, 0},
      {2026, 12, 31, 8, 0, 0}},
     true},
    {"WorkdayTodayBeforeTheTime",
     true,
     {2026, 12, 16, 7, 0, 0},
     REPEAT_MODE_WORKDAY,
     8,
     {{2026, 12, 16, 8, 0, 0}, {2026, 12, 17, 8, 0, 0}},
     false},
    {"WorkdayIntoAYearWithoutTableWaits",
     true,
     {2026, 12, 31, 10, 0, 0},
     REPEAT_MODE_WORKDAY,
     8,
     {},
     true},
    // Wednesday after the time: the first day off is Saturday.
    {"HolidayFiresOnDaysOff",
     true,
     {2026, 12, 16, 10, 0, 0},
     REPEAT_MODE_HOLIDAY,
     9,
     {{2026, 12, 19, 9, 0, 0},
      {2026, 12, 20, 9, 0, 0},
      {2026, 12, 24, 9, 0, 0},
      {2026, 12, 25, 9, 0, 0},
      {2026, 12, 26, 9, 0, 0},
      {2026, 12, 27, 9, 0, 0}},
     true},
    {"HolidayTodayBeforeTheTime",
     true,
     {2026, 12, 19, 7, 0, 0},
     REPEAT_MODE_HOLIDAY,
     8,
     {{2026, 12, 19, 8, 0, 0}, {2026, 12, 20, 8, 0, 0}},
     false},
};

INSTANTIATE_TEST_SUITE_P(WorkDays, AlarmCalendar, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// In a zone with daylight saving, the work-day search takes the right days
// around the change (Saturday 28 and Sunday 29 March 2026 are off).
TEST_F(AlarmClockTest, WorkdayAcrossTheSpringChangeInBerlin) {
    setZone("Europe/Berlin");
    bus::storeWorkDayTable(table2026());
    now_ = localTime({2026, 3, 27, 10, 0, 0});
    ASSERT_GT(add(REPEAT_MODE_WORKDAY, kNow, kNow, kNow, 7, 30, 0), 0);
    EXPECT_EQ(onlyTimestamp(), localTime({2026, 3, 30, 7, 30, 0}));
    EXPECT_EQ(onlyTimestamp(), utcTime({2026, 3, 30, 5, 30, 0}));
}

}  // namespace
}  // namespace dlk::timer::test
