// The queue's limit bounds the memory logging takes: a child process logs
// millions of lines from several threads far faster than they are written,
// and its peak resident size stays within its idle size + twice the limit +
// 8 MiB, while the queue's own count (records with their overhead, queued or
// held by the output thread) never passes the limit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dlk_log.h"
#include "log/log_queue.h"
#include "log/log_testing.h"
#include "tests/log/log_test_util.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::TempCwd;

constexpr std::size_t kLimit = 1 << 20;
constexpr int kThreads = 4;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(std::string(field) + ":", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Case {
    const char* name;
    long lines;
    std::size_t textLen;
};

struct Measured {
    long idleKiB = 0;
    long peakKiB = 0;
    std::size_t peakQueued = 0;
};

// The child: console to /dev/null, file and UDP off, the case's lines from
// kThreads threads; reports what it measured through the pipe.
[[noreturn]] void child(const Case& c, int report) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    dlk::testhost::reset();
    dlk::testhost::setInt("Global.Log.QueueLimitBytes", static_cast<int>(kLimit));
    dlk::testhost::setBool("Global.Log.LogToFile", false);
    DLK_InitLOG("tag", 0, 1);
    DLK_RunLogService();
    const std::string text(c.textLen, 'x');
    // The threads exist before the idle size is read: their stacks are no
    // part of what the queue holds.
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (long i = 0; i < c.lines / kThreads; ++i) DLK_LogRawString(LOG_Info, text.c_str());
        });
    }
    Measured m;
    m.idleKiB = statusKiB("VmRSS");
    go.store(true);
    for (auto& t : threads) t.join();
    m.peakKiB = statusKiB("VmHWM");
    m.peakQueued = dlk::log::testing::peakQueuedBytes();
    (void)!write(report, &m, sizeof m);
    _exit(0);
}

class TheQueueLimit : public ::testing::TestWithParam<Case> {};

TEST_P(TheQueueLimit, BoundsThePeakResidentSize) {
    TempCwd dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        child(GetParam(), fds[1]);
    }
    close(fds[1]);
    Measured m;
    ASSERT_EQ(read(fds[0], &m, sizeof m), static_cast<ssize_t>(sizeof m));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const long boundKiB = m.idleKiB + static_cast<long>(2 * kLimit / 1024) + 8 * 1024;
    std::printf("%s: idle %ld KiB, peak %ld KiB (bound %ld KiB), the queue's count at most %zu B\n",
                GetParam().name, m.idleKiB, m.peakKiB, boundKiB, m.peakQueued);
    EXPECT_LE(m.peakKiB, boundKiB) << "idle " << m.idleKiB << " KiB";
    EXPECT_LE(m.peakQueued, kLimit);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, TheQueueLimit, ::testing::Values(
    Case{"EmptyLines",      8000000, 0},
    Case{"OneByteLines",     3200000, 1},
    Case{"HundredByteLines", 3000000, 100}),
    [](const auto& p) { return std::string(p.param.name); });
// clang-format on

}  // namespace
