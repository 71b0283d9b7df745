// End to end under faketime: the wall clock of a process running the alarm
// service steps back (the faked time is read from a file that the test
// rewrites while the process runs; the monotonic and boot clocks are real).
// After -2 h and after -1 day the 5 s EVERY_TIME alarm goes on firing every
// 5 s, and an every-day alarm whose time of day comes 12 s after the step
// fires then, once; the step is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/Timer/helper_output.h"

namespace {

void writeOffset(const std::string& path, const std::string& offset) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp);
        out << offset << "\n";
    }
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

class AlarmStepFaketime : public ::testing::TestWithParam<long> {};

TEST_P(AlarmStepFaketime, RepeatingAlarmsGoOnAfterAStepBack) {
    const long step = GetParam();
    char dir[] = "/tmp/dlk-step-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/faketime";
    writeOffset(file, "+0");
    const std::string cmd =
        "TZ=Europe/Berlin LD_PRELOAD=" FAKETIME_LIBRARY " FAKETIME_TIMESTAMP_FILE=" + file +
        " FAKETIME_NO_CACHE=1 DONT_FAKE_MONOTONIC=1 " + TIMER_STEP_HELPER + " " +
        std::to_string(step) + " 2>&1";
    long long ready = 0;
    std::map<unsigned, std::vector<long long>> fired;
    const auto [all, status] = dlk::timer::test::runHelper(cmd, [&](const char* line) {
        unsigned id = 0;
        long long value = 0;
        if (std::sscanf(line, "ready %lld", &value) == 1) {
            ready = value;
            writeOffset(file, std::to_string(step));
        }
        if (std::sscanf(line, "fired %u %lld", &id, &value) == 2) fired[id].push_back(value);
    });
    std::remove(file.c_str());
    ::rmdir(dir);
    ASSERT_EQ(status, 0) << all;
    ASSERT_NE(ready, 0) << all;
    EXPECT_EQ(all.find("timeout"), std::string::npos) << all;
    EXPECT_NE(all.find("Clock stepped by " + std::to_string(step) + " s"), std::string::npos)
        << all;

    // Alarm 2 is the every-day alarm: once, at its second (a tick may see
    // it a little late).
    const long long dailyAt = ready + step + 12;
    ASSERT_EQ(fired[2].size(), 1u) << all;
    EXPECT_GE(fired[2][0], dailyAt) << all;
    EXPECT_LE(fired[2][0], dailyAt + 10) << all;
    // Alarm 1 fired after the step, each time in the stepped clock's time,
    // 5 s apart.
    std::vector<long long> after;
    for (long long at : fired[1])
        if (at < ready) after.push_back(at);
    ASSERT_GE(after.size(), 2u) << all;
    for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i] - after[i - 1], 5) << all;
}

INSTANTIATE_TEST_SUITE_P(Steps, AlarmStepFaketime, ::testing::Values(-7200L, -86400L),
                         [](const auto& p) {
                             return std::string(p.param == -86400 ? "OneDay" : "TwoHours");
                         });

}  // namespace
