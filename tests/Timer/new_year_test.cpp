// The new year under the test clock, in Berlin (a zone with daylight
// saving), from 29 December 2026 to 5 January 2027: a WORKDAY and a
// REPEAT_MODE_HOLIDAY alarm at 07:30. The calendar asks for the next year's
// table ahead in December and whenever a judgement needs it; the test plays
// the controller, answering each request (or not, or with "no table").
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Framework/libuvEngine/startup.h"
#include "Framework/libuvEngine/workday.h"
#include "support/test_host.h"
#include "tests/Timer/alarm_fixture.h"

namespace dlk::timer::test {
namespace {

namespace th = dlk::testhost;

// Weekends off, and the listed days of the year.
WorkDayTable tableOf(int year, std::vector<int> offDays) {
    WorkDayTable t{};
    t.year = year;
    for (int yday = 0; yday < 366; ++yday) {
        struct tm d {};
        d.tm_year = year - 1900;
        d.tm_mday = 1 + yday;
        d.tm_hour = 12;
        d.tm_isdst = -1;
        ::timegm(&d);
        if (d.tm_year != year - 1900) break;
        t.dayFlags[yday] = (d.tm_wday == 0 || d.tm_wday == 6) ? 1 : 0;
    }
    for (int yday : offDays) t.dayFlags[yday] = 1;
    return t;
}

class AlarmNewYear : public AlarmClockTest {
protected:
    void SetUp() override {
        AlarmClockTest::SetUp();
        setZone("Europe/Berlin");
        bus::clearWorkDayTable();
        th::hooks().struct2Json = [this](void* s, int type, int, int* err) -> char* {
            std::lock_guard lock(mu_);
            if (type == 8) requests_.push_back(static_cast<WorkDayTable*>(s)->year);
            *err = -99;  // no bus here: the test answers itself
            return nullptr;
        };
        // 25 and 26 December 2026, 1 January 2027 off.
        bus::storeWorkDayTable(tableOf(2026, {358, 359}));
        now_ = localTime({2026, 12, 29, 10, 0, 0});
    }
    void TearDown() override {
        th::hooks().struct2Json = nullptr;
        bus::clearWorkDayTable();
        AlarmClockTest::TearDown();
    }
    int requestsFor(int tmYear) {
        std::lock_guard lock(mu_);
        int n = 0;
        for (int y : requests_) n += y == tmYear;
        return n;
    }
    // Ticks at every second from now_ to `until`, where an alarm is due,
    // and once an hour otherwise (the test clock jumps in between).
    void runUntil(time_t until) {
        while (now_ < until) {
            const auto items = table();
            time_t next = now_ + 3600;
            for (const auto& item : items)
                if (item.timestamp > now_ && item.timestamp < next) next = item.timestamp;
            tickAt(next < until ? next : until);
        }
    }
    std::vector<Fired> firedBy(int id) const {
        std::vector<Fired> out;
        for (const Fired& f : fired_)
            if (f.id == static_cast<uint32_t>(id)) out.push_back(f);
        return out;
    }
    std::vector<int64_t> timesOf(int id) const {
        std::vector<int64_t> out;
        for (const Fired& f : firedBy(id)) out.push_back(f.at);
        return out;
    }

    std::mutex mu_;
    std::vector<int> requests_;
};

TEST_F(AlarmNewYear, WithTheControllerServingBothYears) {
    const int work = add(REPEAT_MODE_WORKDAY, -1, -1, -1, 7, 30, 0);
    const int off = add(REPEAT_MODE_HOLIDAY, -1, -1, -1, 7, 30, 0);
    ASSERT_GT(work, 0);
    // The next day off after 29 December is 1 January: accepted, waiting.
    ASSERT_GT(off, 0);
    EXPECT_EQ(errno_, 0);
    tickAt(now_ + 1);
    // Asked for 2027 at once (December, and the holiday alarm needs it).
    EXPECT_EQ(requestsFor(127), 1);
    bus::storeWorkDayTable(tableOf(2027, {0}));
    runUntil(localTime({2027, 1, 5, 12, 0, 0}));

    EXPECT_EQ(timesOf(work),
              (std::vector<int64_t>{
                  localTime({2026, 12, 30, 7, 30, 0}), localTime({2026, 12, 31, 7, 30, 0}),
                  localTime({2027, 1, 4, 7, 30, 0}), localTime({2027, 1, 5, 7, 30, 0})}));
    EXPECT_EQ(timesOf(off), (std::vector<int64_t>{localTime({2027, 1, 1, 7, 30, 0}),
                                                  localTime({2027, 1, 2, 7, 30, 0}),
                                                  localTime({2027, 1, 3, 7, 30, 0})}));
    EXPECT_EQ(requestsFor(127), 1);
    // 07:30 in Berlin in winter is 06:30 UTC.
    EXPECT_EQ(localTime({2027, 1, 4, 7, 30, 0}), utcTime({2027, 1, 4, 6, 30, 0}));
}

TEST_F(AlarmNewYear, WithTheControllerAbsentTheAlarmsWaitAndTheCalendarAsksHourly) {
    const int work = add(REPEAT_MODE_WORKDAY, -1, -1, -1, 7, 30, 0);
    const int off = add(REPEAT_MODE_HOLIDAY, -1, -1, -1, 7, 30, 0);
    ASSERT_GT(work, 0);
    ASSERT_GT(off, 0);
    tickAt(now_ + 1);
    EXPECT_EQ(requestsFor(127), 1);
    tickAt(now_ + 1800);
    EXPECT_EQ(requestsFor(127), 1);  // not again within the hour
    // The controller joining the bus (a module started before it) is asked
    // at once, not an hour after the last request.
    bus::DBusDeameonCb(MODULE_CONTROLLER, 0);
    tickAt(now_ + 1);
    EXPECT_EQ(requestsFor(127), 2);
    bus::DBusDeameonCb(MODULE_PLAYER, 0);  // another module's join asks nothing
    tickAt(now_ + 1);
    EXPECT_EQ(requestsFor(127), 2);

    runUntil(localTime({2027, 1, 2, 10, 0, 0}));
    // The work-day alarm fired up to 31 December and waits since; the
    // holiday alarm never had a day; neither was deleted.
    EXPECT_EQ(timesOf(work), (std::vector<int64_t>{localTime({2026, 12, 30, 7, 30, 0}),
                                                   localTime({2026, 12, 31, 7, 30, 0})}));
    EXPECT_TRUE(timesOf(off).empty());
    auto items = table();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) EXPECT_EQ(item.timestamp, 0) << item.timerId;
    // 2 January 10:00 is 96 hours after the first request.
    EXPECT_GE(requestsFor(127), 90);
    EXPECT_LE(requestsFor(127), 100);

    // The controller comes back with 2027: judged again from now (2 January
    // is a Saturday: the holiday alarm's next day is 3 January, the work-day
    // alarm's 4 January).
    bus::storeWorkDayTable(tableOf(2027, {0}));
    tickAt(now_ + 1);
    items = table();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].timerId, static_cast<uint32_t>(off));
    EXPECT_EQ(items[0].timestamp, localTime({2027, 1, 3, 7, 30, 0}));
    EXPECT_EQ(items[1].timestamp, localTime({2027, 1, 4, 7, 30, 0}));
}

TEST_F(AlarmNewYear, AControllerWithoutTheNextYearEndsTheWaitingAlarms) {
    const int work = add(REPEAT_MODE_WORKDAY, -1, -1, -1, 7, 30, 0);
    const int off = add(REPEAT_MODE_HOLIDAY, -1, -1, -1, 7, 30, 0);
    ASSERT_GT(work, 0);
    ASSERT_GT(off, 0);
    tickAt(now_ + 1);
    WorkDayTable none{};
    none.year = -2027;
    bus::storeWorkDayTable(none);
    tickAt(now_ + 1);
    // The holiday alarm is deleted at once; the work-day alarm fires up to
    // 31 December, then is deleted.
    ASSERT_EQ(table().size(), 1u);
    runUntil(localTime({2027, 1, 5, 12, 0, 0}));
    EXPECT_EQ(timesOf(work).size(), 2u);
    EXPECT_TRUE(table().empty());
    // A new work-day alarm on 31 December after its time is refused now.
    now_ = localTime({2026, 12, 31, 10, 0, 0});
    EXPECT_EQ(add(REPEAT_MODE_WORKDAY, -1, -1, -1, 7, 30, 0), -1);
    EXPECT_EQ(errno_, -1);
}

}  // namespace
}  // namespace dlk::timer::test
