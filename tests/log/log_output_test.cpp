// The output thread end to end: console bytes, batch boundaries, the log
// file and its restart at the size limit. Each test is its own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dlk_log.h"
#include "log/log_state.h"
#include "tests/log/log_test_util.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::BatchWatcher;
using dlk::log::test::readFile;
using dlk::log::test::StdoutCapture;
using dlk::log::test::TempCwd;

const std::string kYellow = "\x1b[33;48m\x1b[1m";
const std::string kRed = "\x1b[31;48m\x1b[1m";
const std::string kReset = "\x1b[0m";

// The tagged prefix "[YYYY-MM-DD hh:mm:ss.mmm] [L] " is always 30 bytes.
constexpr std::size_t kStampLen = 30;

class TheOutputThread : public ::testing::Test {
protected:
    void SetUp() override {
        dlk::testhost::reset();
        DLK_InitLOG("tag", 0, 1);
        logPath_ = dlk::log::g_LogProcessInfo.logPath;
    }
    TempCwd dir_;
    std::string logPath_;
};

TEST_F(TheOutputThread, WritesTheConsoleInQueueOrderWithColours) {
    StdoutCapture capture(dir_.path() + "/stdout");
    BatchWatcher batches;
    DLK_LOG_UNTAG(LOG_Warn, "warn with newline\n");
    DLK_LOG_UNTAG(LOG_Warn, "warn without");
    DLK_LOG_UNTAG(LOG_Debug, "debug continues the line\n");
    DLK_LogStrWithoutPrint(LOG_Error, "file and udp only\n");
    DLK_LOG(0x81, "tagged %s\n", "red");
    DLK_RunLogService();
    batches.waitFor(5);
    std::string out = capture.stop();

    std::string expected = kYellow + "warn with newline" + kReset + "\n" + kYellow +
                           "warn without" + kReset + std::string(1, '\0') +
                           "debug continues the line\n";
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    std::string tagged = out.substr(expected.size());
    ASSERT_EQ(tagged.size(), kRed.size() + kStampLen + 10 + kReset.size() + 1);
    EXPECT_EQ(tagged.substr(0, kRed.size()), kRed);
    EXPECT_EQ(tagged.substr(kRed.size() + kStampLen - 4, 4), "[?] ");
    EXPECT_EQ(tagged.substr(kRed.size() + kStampLen), "tagged red" + kReset + "\n");

    // The file has every record as its line, the quiet one included.
    std::string file = readFile(logPath_);
    EXPECT_NE(file.find("warn with newline\nwarn withoutdebug continues the line\n"),
              std::string::npos);
    EXPECT_NE(file.find("[E] file and udp only\n"), std::string::npos);
    EXPECT_EQ(out.find("file and udp only"), std::string::npos);
}

TEST_F(TheOutputThread, OutlivesAConsolePipeWithoutReader) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    close(fds[0]);  // nobody reads the console any more
    BatchWatcher batches;
    DLK_LogRawString(LOG_Error, "to a broken console\n");
    DLK_RunLogService();
    batches.waitFor(1);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Still alive, and the other sinks carried on.
    EXPECT_EQ(readFile(logPath_).substr(kStampLen), "to a broken console\n");
}

TEST_F(TheOutputThread, EndsBatchesAtMultiplesOfAHundred) {
    BatchWatcher batches;
    for (int i = 0; i < 250; ++i) DLK_LogStrWithoutPrint(LOG_Info, "r\n");
    DLK_RunLogService();
    batches.waitFor(250);
    EXPECT_EQ(batches.ends(), (std::vector<std::uint32_t>{100, 200, 250}));

    // A later burst continues the count: however the output thread meets
    // the burst's records, no batch crosses 300, one ends there, the last
    // ends at 310.
    for (int i = 0; i < 60; ++i) DLK_LogStrWithoutPrint(LOG_Info, "s\n");
    batches.waitFor(310);
    auto ends = batches.ends();
    ASSERT_GE(ends.size(), 5u);
    EXPECT_NE(std::find(ends.begin() + 3, ends.end(), 300u), ends.end());
    EXPECT_EQ(ends.back(), 310u);
    for (std::size_t i = 1; i < ends.size(); ++i) {
        EXPECT_LT(ends[i - 1], ends[i]);
        EXPECT_EQ((ends[i] - 1) / 100, ends[i - 1] / 100) << "a batch crossed a hundred";
    }

    std::string file = readFile(logPath_);
    EXPECT_EQ(file.size(), 310 * (kStampLen + 2));
}

TEST_F(TheOutputThread, WritesNoFileWhenFileOutputIsOff) {
    BatchWatcher batches;
    LogConfigMsg off{1, 0, 0};
    UpgradLogConfigure(&off);
    for (int i = 0; i < 100; ++i) DLK_LogStrWithoutPrint(LOG_Info, "r\n");
    DLK_RunLogService();
    batches.waitFor(100);
    EXPECT_EQ(readFile(logPath_), "");

    LogConfigMsg on{1, 5, 0};
    UpgradLogConfigure(&on);
    DLK_LogStrWithoutPrint(LOG_Info, "back on\n");
    batches.waitFor(101);
    EXPECT_EQ(readFile(logPath_).substr(kStampLen), "back on\n");
}

// Fills the file with 99 lines of exactly `total` bytes, lets them reach
// the disk, then writes the hundredth record.
class TheSizeLimit : public TheOutputThread, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TheSizeLimit, EmptiesTheFileOnlyAboveOneMebibyteLessOne) {
    const std::size_t total = GetParam();
    BatchWatcher batches;
    std::size_t text = total - 99 * kStampLen;
    for (int i = 0; i < 99; ++i) {
        std::size_t len = text / 99 + (i < static_cast<int>(text % 99) ? 1 : 0);
        std::string line(len, 'a' + i % 26);
        line.back() = '\n';
        DLK_LogStrWithoutPrint(LOG_Info, line.c_str());
    }
    DLK_RunLogService();
    batches.waitFor(99);
    ASSERT_EQ(readFile(logPath_).size(), total);

    DLK_LogStrWithoutPrint(LOG_Info, "hundredth\n");
    batches.waitFor(100);
    std::string file = readFile(logPath_);
    if (total > 0xFFFFF) {
        ASSERT_EQ(file.size(), kStampLen + 10);  // the hundredth is the first line
    } else {
        ASSERT_EQ(file.size(), total + kStampLen + 10);
    }
    EXPECT_EQ(file.substr(file.size() - 10), "hundredth\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TheSizeLimit,
                         ::testing::Values(std::size_t{0xFFFFF}, std::size_t{0x100000}));

TEST_F(TheOutputThread, WritesRecordsQueuedFromManyThreadsOnce) {
    BatchWatcher batches;
    DLK_EnableLogOut();
    DLK_RunLogService();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) DLK_LOG_UNTAG(LOG_Step, "%d:%04d\n", t, i);
        });
    }
    for (auto& th : threads) th.join();
    batches.waitFor(kThreads * kEach);
    std::string file = readFile(logPath_);
    // Every record exactly once, and each thread's records in its order.
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 0;
    int lines = 0;
    while (pos < file.size()) {
        std::size_t nl = file.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        int t = file[pos] - '0';
        int i = std::stoi(file.substr(pos + 2, nl - pos - 2));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]);
        next[t] = i + 1;
        pos = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
