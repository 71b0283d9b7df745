// The console at the edges of a module's life, each case in a forked child:
// a console that stops reading cannot hold the process past SIGTERM's exit
// budget (what it did not take is counted), a module's own SIGTERM handler
// that calls the library's finishes its clean-up, and console lines never
// land in a file that reuses descriptor 1 after the module closed stdout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dlk_log.h"
#include "log/log_state.h"
#include "tests/log/log_test_util.h"
#include "tests/support/run_until.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::readFile;
using dlk::log::test::TempCwd;

std::string logFileOf(const TempCwd& dir, pid_t pid) {
    return dir.path() + "/" + dlk::log::test::exeBaseName() + "_" + std::to_string(pid) + ".log";
}

// Waits for the child's end, at most boundSeconds; a child still alive then
// is killed and the case fails saying so.
int waitForEnd(pid_t pid, int boundSeconds, const char* what) {
    int status = 0;
    for (int i = 0; i < boundSeconds * 100; ++i) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child did not end within " << boundSeconds << " s " << what;
    return status;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

// Waits until the child's log file holds `marker` (its drain reached it).
void waitForLine(const std::string& path, const std::string& marker,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    dlk::test::waitUntil(
        "the marker line in the child's log file",
        [&] { return readFile(path).find(marker) != std::string::npos; }, std::chrono::seconds(30),
        std::chrono::milliseconds(5), file, line);
}

constexpr int kStalledLines = 3000;

TEST(TheConsole, ThatStopsReadingCannotHoldTheProcessPastSigterm) {
#ifdef DLK_TEST_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer may hold the SIGTERM back from its handler; the case runs "
                    "in the other builds";
#endif
    TempCwd dir;
    int console[2];
    int ready[2];
    ASSERT_EQ(pipe(console), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(console[0]);
        close(ready[0]);
        dup2(console[1], STDOUT_FILENO);
        close(console[1]);
        dlk::testhost::reset();
        DLK_InitLOG("tag", 0, 1);
        DLK_RunLogService();
        // 300 KB for a pipe of 64 KiB that nobody reads.
        const std::string pad(90, 'p');
        for (int i = 0; i < kStalledLines; ++i) DLK_LOG(LOG_Info, "line %04d %s\n", i, pad.c_str());
        char one = 1;
        (void)!write(ready[1], &one, 1);
        for (;;) pause();
    }
    close(console[1]);
    close(ready[1]);
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    close(ready[0]);
    // The first batches fill the pipe; the output thread then waits for it.
    waitForLine(logFileOf(dir, pid), "line 0099 ");
    kill(pid, SIGTERM);
    int status = waitForEnd(pid, 30, "of SIGTERM with a stalled console");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // The console got what the pipe held, whole lines and perhaps a part of
    // one; the file has every line and the count of the console's loss.
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(console[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(console[0]);
    const std::string file = readFile(logFileOf(dir, pid));
    for (int i = 0; i < kStalledLines; i += 499) {
        char needle[32];
        std::snprintf(needle, sizeof needle, "] [I] line %04d ", i);
        EXPECT_NE(file.find(needle), std::string::npos) << "the file lacks line " << i;
    }
    EXPECT_EQ(countOf(file, "] [I] line "), static_cast<std::size_t>(kStalledLines));
    const char* told = " Log Lines Not Written To The Console By The Exit Deadline\n";
    std::size_t at = file.find(told);
    ASSERT_NE(at, std::string::npos);
    std::size_t start = file.rfind(':', at) + 1;
    const std::size_t lost = std::stoul(file.substr(start, at - start));
    const std::size_t whole = countOf(out, "\n");
    EXPECT_EQ(whole + lost, static_cast<std::size_t>(kStalledLines))
        << "console lines " << whole << ", told lost " << lost;
    EXPECT_EQ(out.find(told), std::string::npos);  // the count goes to file and UDP only
}

void (*g_librarysHandler)(int) = nullptr;
std::atomic<int> g_termSeen{0};  // lock-free, so the handler may set it

void modulesHandler(int sig) {
    g_termSeen.store(1);
    if (g_librarysHandler != nullptr) g_librarysHandler(sig);
}

// A module installs its own SIGTERM handler after the log service and calls
// the library's from it: the log is written, and the module's clean-up
// ends the process as the module decides, not SIGTERM's default action.
TEST(TheSigtermDrain, LeavesTheEndToAModuleHandlerThatCallsTheLibrarys) {
#ifdef DLK_TEST_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer may hold the SIGTERM back from its handler; the case runs "
                    "in the other builds";
#endif
    TempCwd dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        dlk::testhost::reset();
        DLK_InitLOG("tag", 0, 1);
        DLK_RunLogService();
        struct sigaction mine {};
        struct sigaction previous {};
        mine.sa_handler = modulesHandler;
        sigemptyset(&mine.sa_mask);
        sigaction(SIGTERM, &mine, &previous);
        g_librarysHandler = previous.sa_handler;
        if (g_librarysHandler == SIG_DFL || g_librarysHandler == SIG_IGN) _exit(90);
        DLK_LogRawString(LOG_Info, "before the end\n");
        char one = 1;
        (void)!write(ready[1], &one, 1);
        // The signal may be handled on any thread that does not block it
        // (the library's own among them), so the main thread looks for it
        // instead of waiting in pause() for a handler that runs elsewhere.
        while (g_termSeen.load() == 0) usleep(1000);
        // The clean-up: the drain has written the queue, then a pause in
        // which SIGTERM's default action would have ended the process.
        DLK_LogRawString(LOG_Info, "cleaning up\n");
        waitForLine(dlk::log::g_LogProcessInfo.logPath, "cleaning up\n");
        usleep(200000);
        std::exit(3);
    }
    close(ready[1]);
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    close(ready[0]);
    kill(pid, SIGTERM);
    int status = waitForEnd(pid, 30, "of SIGTERM");
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::string file = readFile(logFileOf(dir, pid));
    EXPECT_NE(file.find("before the end\n"), std::string::npos);
    EXPECT_NE(file.find("cleaning up\n"), std::string::npos);
}

// The module closes stdout; the next file it opens gets descriptor 1.
TEST(TheConsole, NeverWritesIntoAFileThatReusesDescriptorOne) {
    TempCwd dir;
    const std::string consolePath = dir.path() + "/console";
    const std::string dataPath = dir.path() + "/data.db";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        close(out);
        dlk::testhost::reset();
        DLK_InitLOG("tag", 0, 1);
        DLK_RunLogService();
        DLK_LogRawString(LOG_Info, "before the close\n");
        waitForLine(dlk::log::g_LogProcessInfo.logPath, "before the close\n");
        std::fclose(stdout);
        int data = open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (data != STDOUT_FILENO) _exit(90);
        DLK_LogRawString(LOG_Info, "after the close\n");
        std::exit(0);
    }
    int status = waitForEnd(pid, 30, "of its exit");
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(dataPath), "");
    const std::string console = readFile(consolePath);
    EXPECT_NE(console.find("before the close\n"), std::string::npos);
    EXPECT_NE(console.find("after the close\n"), std::string::npos);
}

}  // namespace
