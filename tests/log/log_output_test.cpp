// The output thread end to end: console bytes, batch boundaries, the log
// file and its restart at the size limit. Each test is its own process.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/library_log.h"
#include "dlk_log.h"
#include "log/log_backup.h"
#include "log/log_output.h"
#include "log/log_state.h"
#include "tests/log/log_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::BatchWatcher;
using dlk::log::test::readFile;
using dlk::log::test::TempCwd;
using dlk::test::ConsoleCapture;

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

// The console here is a file: coloured because the configuration says
// "always" (a terminal would be coloured under the default "auto").
TEST_F(TheOutputThread, WritesTheConsoleInQueueOrderWithColours) {
    dlk::testhost::setString("Global.Log.Color", "always");
    DLK_InitLOG("tag", 0, 1);
    ConsoleCapture capture(dir_.path() + "/stdout");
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
    // The 99 records of a whole MiB wait in the queue together: a limit
    // that holds them with their overhead.
    dlk::testhost::setInt("Global.Log.QueueLimitBytes", 4 << 20);
    DLK_InitLOG("tag", 0, 1);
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

// 200 records of 100 bytes each, written as one line per 200 bytes of text.
void queueHundredByteRecords(int count, char letter, bool console = false) {
    std::string text(99, letter);
    text += '\n';
    for (int i = 0; i < count; ++i) {
        if (console) {
            DLK_LogRawString(LOG_Info, text.c_str());
        } else {
            DLK_LogStrWithoutPrint(LOG_Info, text.c_str());
        }
    }
}

TEST_F(TheOutputThread, KeepsTheSizeLimitOfTheFileAfterAChangeOfDirectory) {
    BatchWatcher batches;
    DLK_RunLogService();
    TempCwd elsewhere;  // the module moves on; its log file stays where it was
    std::uint32_t pos = dlk::log::g_LogRdPos.load();
    for (int round = 0; round < 30; ++round) {
        queueHundredByteRecords(1000, static_cast<char>('a' + round % 26));
        pos += 1000;
        batches.waitFor(pos);
    }
    // 3 MB written: the file restarted by rename in the directory of
    // DLK_InitLOG, so it and its one previous generation each hold less
    // than the limit and 99 lines, and nothing was written anywhere else.
    const std::string path = dir_.path() + "/" + logPath_.substr(2);
    for (const std::string& f : {path, path + ".1"}) {
        std::string file = readFile(f);
        EXPECT_LE(file.size(), static_cast<std::size_t>(0xFFFFF) + 99 * (kStampLen + 100)) << f;
        EXPECT_GT(file.size(), 0u) << f;
    }
    EXPECT_EQ(dir_.files().size(), 2u);
    EXPECT_TRUE(elsewhere.files().empty());
}

TEST_F(TheOutputThread, DropsAndCountsWhatIsBeyondTheQueueLimitThenSaysSo) {
    // Room for 40 records of 100 bytes, counted with their overhead, beside
    // the reserve of the accounting lines.
    dlk::testhost::setInt(
        "Global.Log.QueueLimitBytes",
        static_cast<int>(40 * dlk::log::recordBytes(100) + dlk::log::kAccountingReserve));
    DLK_InitLOG("tag", 0, 1);  // reads the limit
    BatchWatcher batches;
    queueHundredByteRecords(100, 'q');  // 40 fit
    DLK_RunLogService();
    batches.waitFor(41);
    std::string file = readFile(logPath_);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = file.find(std::string(99, 'q'), at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 40u);
    EXPECT_NE(file.find("[W] [log_output.cpp] - take("), std::string::npos) << file.substr(0, 200);
    EXPECT_NE(file.find("):Log Queue Full, 60 Records Dropped\n"), std::string::npos);

    // With room again, every record is queued.
    std::uint32_t pos = dlk::log::g_LogRdPos.load();
    for (int i = 0; i < 5; ++i) {
        queueHundredByteRecords(30, 'r');
        pos += 30;
        batches.waitFor(pos);
    }
    EXPECT_EQ(readFile(logPath_).find("Records Dropped", file.size()), std::string::npos);
}

TEST_F(TheOutputThread, WritesPlainLinesWhenNoColorIsSet) {
    setenv("NO_COLOR", "1", 1);
    DLK_InitLOG("tag", 0, 1);
    unsetenv("NO_COLOR");
    ConsoleCapture capture(dir_.path() + "/stdout");
    BatchWatcher batches;
    DLK_LOG_UNTAG(LOG_Error, "error\n");
    DLK_LOG_UNTAG(LOG_Warn, "warn without newline");
    DLK_RunLogService();
    batches.waitFor(2);
    EXPECT_EQ(capture.stop(), "error\nwarn without newline");
}

// A log file that is /dev/full: every write fails as on a full disk, and
// its restart fails too. The other sinks go on, the failure is told once.
TEST_F(TheOutputThread, GoesOnWithTheOtherSinksWhenTheFileCannotBeWritten) {
    ASSERT_EQ(unlink(logPath_.c_str()), 0);
    if (symlink("/dev/full", logPath_.c_str()) != 0) GTEST_SKIP() << "no /dev/full here";
    DLK_InitLOG("tag", 0, 1);  // opens the same name: /dev/full
    ConsoleCapture capture(dir_.path() + "/stdout");
    BatchWatcher batches;
    DLK_RunLogService();
    std::uint32_t pos = dlk::log::g_LogRdPos.load();
    for (int round = 0; round < 3; ++round) {
        queueHundredByteRecords(100, 'f', true);
        pos += 100;
        batches.waitFor(pos);
    }
    std::string out = capture.stop();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = out.find(std::string(99, 'f'), at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 300u);
}

// A reopen that fails (no inode left for the fresh file after the full one
// was moved aside) is told with one error line and retried on the next
// batch, which succeeds once there is room again.
TEST(AFailedReopen, IsToldOnceAndRetriedOnTheNextBatch) {
    dlk::testhost::reset();
    TempCwd dir;
    const std::string mnt = dir.path() + "/fs";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m,nr_inodes=2") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "): the failed reopen is not exercised";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    ASSERT_EQ(chdir(mnt.c_str()), 0);
    // Mail delivery configured: the full file is moved aside, a fresh one made.
    dlk::testhost::setBool("Global.Log.LogToEMail.Enable", true);
    for (const char* key : {"Global.Log.LogToEMail.Server", "Global.Log.LogToEMail.User",
                            "Global.Log.LogToEMail.Password", "Global.Log.LogToEMail.EMail"})
        dlk::testhost::setString(key, std::string("x"));
    DLK_InitLOG("tag", 0, 1);
    dlk::log::prepareBackupWorker();
    ASSERT_TRUE(dlk::log::backupDeliveryConfigured());
    const std::string logPath = dlk::log::g_LogProcessInfo.logPath;
    ASSERT_NE(dlk::log::g_LogProcessInfo.pLogFile, nullptr);

    ConsoleCapture capture(dir.path() + "/stdout");
    BatchWatcher batches;
    dlk::log::startOutputThread();  // the backup worker stays off: the moved file stays
    std::uint32_t pos = dlk::log::g_LogRdPos.load();
    // Past the limit, then one more batch that ends on a hundred.
    while (dlk::log::testing::backupItems().empty()) {
        queueHundredByteRecords(100, 'x');
        pos += 100;
        batches.waitFor(pos);
    }
    EXPECT_EQ(access(logPath.c_str(), F_OK), -1);  // no inode for the fresh file
    // The error line the failure queued comes first, then y.
    queueHundredByteRecords(1, 'y');
    batches.waitFor(pos + 2);
    // Room again: the next batch reopens the file and writes to it.
    auto items = dlk::log::testing::backupItems();
    ASSERT_EQ(items.size(), 1u);
    // The item holds its file open (its owner's lock): removing the item
    // frees the inode.
    ASSERT_EQ(access(items[0].logPath.c_str(), F_OK), 0);
    dlk::log::removeItem(items[0].key);
    queueHundredByteRecords(1, 'z');
    batches.waitFor(pos + 3);
    queueHundredByteRecords(1, 'w');
    batches.waitFor(pos + 4);
    std::string file = readFile(logPath);
    EXPECT_NE(file.find(std::string(99, 'w')), std::string::npos);
    // The error line went out while the file was away: the console has it.
    std::string out = capture.stop();
    std::size_t told = 0;
    for (std::size_t at = 0;
         (at = out.find("):Reopen Log File Error: " + logPath, at)) != std::string::npos; ++at)
        ++told;
    EXPECT_EQ(told, 1u) << out.substr(0, 400);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

// A library message from one place repeated 1000 times at once: at most 10
// a second are written, the rest counted in a summary at the end of the
// second; a message from another place is not affected.
TEST_F(TheOutputThread, SummarisesALibraryMessageRepeatedMoreThanTenTimesASecond) {
    BatchWatcher batches;
    DLK_RunLogService();
    for (int i = 0; i < 1000; ++i) DLK_LOGE("flood %d\n", i % 5);
    for (int i = 0; i < 3; ++i) DLK_LOGW("calm %d\n", i);
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    std::size_t written = 0;
    std::size_t summarised = 0;
    std::size_t summaries = 0;
    std::string file;
    for (std::uint32_t pos = dlk::log::g_LogRdPos.load() + 1; written + summarised < 1000; ++pos) {
        batches.waitFor(pos);
        file = readFile(logPath_);
        written = count(file, "[E] [log_output_test.cpp]") - count(file, " ... repeated ");
        summarised = 0;
        summaries = 0;
        std::istringstream lines(file);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" ... repeated ") == std::string::npos) continue;
            summarised += dlk::log::test::summarisedCount(line);
            ++summaries;
        }
    }
    EXPECT_EQ(written + summarised, 1000u);
    EXPECT_LE(written, 20u);  // the burst may touch two seconds
    EXPECT_GE(summaries, 1u);
    // The summary names the flood's texts with their counts.
    std::size_t at = file.find(" ... repeated ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(file.rfind("):flood ", at), std::string::npos);
    EXPECT_EQ(count(file, "):calm "), 3u);
}

}  // namespace
