// The work-day calendar: lookups, requests to the controller, the answer
// handler and a reader that never sees half a table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Framework/libuvEngine/workday.h"
#include "dlk.h"
#include "support/log_capture.h"
#include "support/test_host.h"

namespace th = dlk::testhost;
namespace bus = dlk::bus;

namespace {

// Records the year of every request the calendar sends to the controller.
class ACalendar : public ::testing::Test {
protected:
    void SetUp() override {
        bus::clearWorkDayTable();
        th::hooks().struct2Json = [this](void* s, int type, int, int* err) -> char* {
            std::lock_guard lock(mu_);
            if (type == 8) requests_.push_back(static_cast<WorkDayTable*>(s)->year);
            *err = -99;  // nothing is sent: there is no bus in this test
            return nullptr;
        };
    }
    std::vector<int> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    static WorkDayTable table(int year, int offDay) {
        WorkDayTable t{};
        t.year = year;
        if (offDay >= 0) t.dayFlags[offDay] = 1;
        return t;
    }

    std::mutex mu_;
    std::vector<int> requests_;
};

TEST_F(ACalendar, RefusesDaysBeyondTheYear) {
    bus::storeWorkDayTable(table(2018, 365));
    EXPECT_EQ(CurrentIsWorkDay(118, 366), -1);
    EXPECT_EQ(CurrentIsWorkDay(118, 365), 0);  // the 366th entry is looked up
    EXPECT_EQ(CurrentIsWorkDay(118, 364), 1);
}

TEST_F(ACalendar, AsksTheControllerOnEveryCallWithoutATable) {
    EXPECT_EQ(IsHolidayDBSynced(), 0);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(CurrentIsWorkDay(118, 3), -31);
    EXPECT_EQ(requests(), std::vector<int>(11, 118));
    // A year before 2018 is never asked for.
    EXPECT_EQ(bus::reqWorkDayInfo(117), 0);
    EXPECT_EQ(requests().size(), 11u);
}

struct Lookup {
    int year;
    int day;
    int expected;
};

void PrintTo(const Lookup& l, std::ostream* os) { *os << "year " << l.year << " day " << l.day; }

class ACalendarFor2018 : public ACalendar, public ::testing::WithParamInterface<Lookup> {};

TEST_P(ACalendarFor2018, AnswersFromTheTableOrAsksForAnotherYear) {
    bus::storeWorkDayTable(table(2018, 0));
    const Lookup& l = GetParam();
    EXPECT_EQ(CurrentIsWorkDay(l.year, l.day), l.expected);
    EXPECT_EQ(IsHolidayDBSynced(), 1);
    if (l.expected == -2 && l.year >= 118) {  // years before 2018 are never asked for
        EXPECT_EQ(requests(), std::vector<int>{l.year});
    } else {
        EXPECT_TRUE(requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Calendar, ACalendarFor2018,
                         ::testing::Values(Lookup{118, 0, 0}, Lookup{118, 1, 1},
                                           Lookup{118, 200, 1}, Lookup{119, 0, -2},
                                           Lookup{117, 5, -2}));

std::time_t jan2nd2018Noon() {
    std::tm tm{};
    tm.tm_year = 118;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST_F(ACalendar, AnswersForTodayFromThisYearsTable) {
    bus::setWorkDayClock(&jan2nd2018Noon);
    bus::storeWorkDayTable(table(2018, 1));  // 2 January off
    EXPECT_EQ(CurrentIsWorkDay(0, -1), 0);
    EXPECT_EQ(CurrentIsWorkDay(0, 0), 1);
    EXPECT_EQ(CurrentIsWorkDay(118, -1), 0);
    // The next year's table is held beside this year's: both answer.
    bus::storeWorkDayTable(table(2019, 0));
    EXPECT_EQ(CurrentIsWorkDay(0, -1), 0);
    EXPECT_EQ(CurrentIsWorkDay(119, 0), 0);
    EXPECT_EQ(CurrentIsWorkDay(119, 1), 1);
    EXPECT_TRUE(requests().empty());
    // A year neither table holds: -2, and a request.
    EXPECT_EQ(CurrentIsWorkDay(120, 0), -2);
    EXPECT_EQ(requests(), std::vector<int>{120});
    bus::setWorkDayClock(nullptr);
}

TEST_F(ACalendar, KeepsItsTableWhenAnAnswerCannotBeConverted) {
    th::hooks().json2Struct = [](const char*, int, int, int* err) -> void* {
        *err = 3;
        return calloc(1, sizeof(WorkDayTable));
    };
    bus::onWorkDayAnswer("{}");
    EXPECT_EQ(IsHolidayDBSynced(), 0);
    EXPECT_EQ(CurrentIsWorkDay(118, 0), -31);
    th::hooks().json2Struct = nullptr;

    bus::onWorkDayAnswer("not json");  // the real converter refuses it
    EXPECT_EQ(IsHolidayDBSynced(), 0);
}

TEST_F(ACalendar, StoresAConvertedAnswerAsAWhole) {
    th::hooks().json2Struct = [](const char*, int, int, int* err) -> void* {
        *err = 0;
        auto* t = static_cast<WorkDayTable*>(calloc(1, sizeof(WorkDayTable)));
        t->year = 2018;
        t->dayFlags[10] = 2;
        return t;
    };
    bus::onWorkDayAnswer("{}");
    EXPECT_EQ(IsHolidayDBSynced(), 1);
    EXPECT_EQ(CurrentIsWorkDay(118, 10), 0);
    EXPECT_EQ(CurrentIsWorkDay(118, 11), 1);
}

TEST(WifiStatus, FollowsTheFirstFieldOfTheStatus) {
    const std::pair<const char*, int> cases[] = {
        {"{\"connected\":5}", 1}, {"{\"connected\":0}", 0}, {"{\"connected\":-1}", 1}};
    for (auto [json, expected] : cases) {
        bus::onWifiStatus(json);
        EXPECT_EQ(GetCurrWIFIConnStatus(), expected) << json;
    }
    bus::onWifiStatus("garbage");  // not converted: unchanged
    EXPECT_EQ(GetCurrWIFIConnStatus(), 1);
}

// The level letter of the one console line that holds `needle` ('?' when
// no line or several lines hold it).
char levelOfLine(const std::string& log, const std::string& needle) {
    std::istringstream in(log);
    std::string line;
    char level = '?';
    int found = 0;
    while (std::getline(in, line)) {
        if (line.find(needle) == std::string::npos) continue;
        ++found;
        const size_t at = line.find("] [");
        level = at != std::string::npos && at + 3 < line.size() ? line[at + 3] : '?';
    }
    return found == 1 ? level : '?';
}

// Every log line of the calendar: its text, its level, and the pacing of
// the "Unsync" line (the 1st and the 11th call without a table).
TEST_F(ACalendar, LogsEachRuleWithItsTextAndLevel) {
    char tmpl[] = "/tmp/dlk-workday-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(tmpl);  // the log file goes here
    dlk::test::ConsoleCapture log;
    DLK_InitLOG("alarm", 0, 1);
    DLK_EnableLogLevel(31, 1);
    DLK_RunLogService();

    for (int i = 0; i < 11; ++i) CurrentIsWorkDay(118, 3);
    CurrentIsWorkDay(0, 4);  // year 0: no "CurrentIsWorkDay" line
    CurrentIsWorkDay(120, 366);
    th::hooks().json2Struct = [](const char*, int, int, int* err) -> void* {
        *err = 0;
        auto* t = static_cast<WorkDayTable*>(calloc(1, sizeof(WorkDayTable)));
        t->year = 2018;
        return t;
    };
    bus::onWorkDayAnswer("{\"year\":2018}");
    th::hooks().json2Struct = nullptr;
    CurrentIsWorkDay(119, 7);
    const std::string last =
        "Have No Current Year Database: year = 119, g_workDayArray.year = 2018";
    const bool seen = log.waitFor(last);
    log.stop();
    const std::string text = log.text();
    std::filesystem::current_path(oldCwd);
    std::filesystem::remove_all(tmpl);
    ASSERT_TRUE(seen) << text;

    EXPECT_EQ(log.count("Unsync Database: year = 118"), 2) << text;
    EXPECT_EQ(log.count("Unsync Database: year = 0"), 0);
    EXPECT_EQ(log.count("CurrentIsWorkDay: year = 118, day = 3"), 11);
    EXPECT_EQ(log.count("CurrentIsWorkDay: year = 0"), 0);
    struct Line {
        const char* text;
        char level;
    };
    const Line lines[] = {
        {"CurrentIsWorkDay: year = 120, day = 366", 'D'},
        {"Error Input Params: day = 366", 'E'},
        {"Sync Alarm Database: {\"year\":2018}", 'D'},
        {"CurrentIsWorkDay: year = 119, day = 7", 'D'},
        {"Have No Current Year Database: year = 119, g_workDayArray.year = 2018", 'E'},
    };
    for (const Line& l : lines) EXPECT_EQ(levelOfLine(text, l.text), l.level) << l.text;
    EXPECT_EQ(levelOfLine(text, "):Unsync Database: year = 118"), '?');  // two lines
    EXPECT_NE(text.find("[workday.cpp] - currentIsWorkDay("), std::string::npos);
}

// One writer swaps between two tables that differ in every field a lookup
// uses; readers must always see one of them whole.
TEST_F(ACalendar, NeverShowsAReaderHalfATable) {
    WorkDayTable a = table(2018, -1);  // every day a work day
    WorkDayTable b = table(2019, -1);
    std::memset(b.dayFlags, 1, sizeof b.dayFlags);  // every day off
    bus::storeWorkDayTable(a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) bus::storeWorkDayTable(i % 2 ? a : b);
        stop = true;
    });
    int bad = 0;
    std::vector<std::thread> readers;
    std::mutex badLock;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            int mine = 0;
            while (!stop) {
                const int d = CurrentIsWorkDay(118, 100);
                if (d != 1 && d != -2) ++mine;  // 2018 table: work day; else other year
                const int e = CurrentIsWorkDay(119, 100);
                if (e != 0 && e != -2) ++mine;  // 2019 table: day off
            }
            std::lock_guard lock(badLock);
            bad += mine;
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
