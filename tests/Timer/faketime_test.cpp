// End to end under faketime: the process clock starts shortly before the
// spring change in Berlin and runs four times as fast; the alarms set for
// the first minutes of summer time fire at their local time, and the
// every-day alarm moves to the same local time on the next day.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "tests/Timer/helper_output.h"
#include "tests/support/emulator.h"

namespace {

time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return ::timegm(&t);
}

TEST(AlarmFaketime, FiresAtLocalTimeAcrossTheSpringChange) {
    const std::string cmd = std::string(
                                "TZ=Europe/Berlin /usr/bin/faketime -f '@2026-03-29 "
                                "01:59:55 x4' ") +
                            dlk::testing::targetShellPrefix() + TIMER_FAKETIME_HELPER + " 2>&1";
    std::map<unsigned, long long> fired, next;
    const auto [all, status] = dlk::timer::test::runHelper(cmd, [&](const char* line) {
        unsigned id = 0;
        long long value = 0;
        if (std::sscanf(line, "fired %u %lld", &id, &value) == 2) fired[id] = value;
        if (std::sscanf(line, "next %u %lld", &id, &value) == 2) next[id] = value;
    });
    ASSERT_EQ(status, 0) << all;

    // 03:00:05 CEST is 01:00:05 UTC; a tick may see the second a little late.
    const time_t once = utc(2026, 3, 29, 1, 0, 5);
    const time_t daily = utc(2026, 3, 29, 1, 0, 10);
    ASSERT_EQ(fired.size(), 2u) << all;
    EXPECT_GE(fired[1], once) << all;
    EXPECT_LE(fired[1], once + 10) << all;
    EXPECT_GE(fired[2], daily) << all;
    EXPECT_LE(fired[2], daily + 10) << all;
    ASSERT_EQ(next.size(), 1u) << all;
    EXPECT_EQ(next[2], utc(2026, 3, 30, 1, 0, 10)) << all;
}

}  // namespace
