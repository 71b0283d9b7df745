// The end of a process: every queued line reaches the console, the file and
// the UDP collector at exit() and at SIGTERM, a module's own SIGTERM handler
// stays its own. Each case runs in a forked child, the test watches it end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "dlk.h"
#include "dlk_log.h"
#include "log/log_state.h"
#include "tests/libuvEngine/bus_fixture.h"
#include "tests/log/log_test_util.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::Collector;
using dlk::log::test::readFile;
using dlk::log::test::TempCwd;

constexpr int kLines = 2000;
constexpr int kCollectorRoom = 32 << 20;  // every datagram of a case

// What the child does after queueing its lines.
enum class Ending { Exit, WaitForSigterm, OwnHandlerThenSigterm };

void ownHandler(int) { _exit(7); }

// The child: console into consolePath, the log service with all three
// sinks, kLines lines queued at once, then the ending. ready gets one byte
// once the lines are queued.
[[noreturn]] void child(Ending ending, const std::string& consolePath, std::uint16_t port,
                        int ready) {
    int out = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    close(out);
    dlk::testhost::reset();
    DLK_InitLOG("tag", 0, 1);
    LogConfigMsg udp{4, static_cast<int>(inet_addr("127.0.0.1")), port};
    UpgradLogConfigure(&udp);
    if (ending == Ending::OwnHandlerThenSigterm) signal(SIGTERM, ownHandler);
    DLK_RunLogService();
    for (int i = 0; i < kLines; ++i) DLK_LOG(LOG_Info, "line %04d\n", i);
    char one = 1;
    (void)!write(ready, &one, 1);
    if (ending == Ending::Exit) std::exit(0);
    for (;;) pause();
}

struct Ended {
    int status = 0;
    std::string console;
    std::string file;
};

Ended runChild(Ending ending, const TempCwd& dir, Collector& collector) {
    std::string consolePath = dir.path() + "/console";
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child(ending, consolePath, collector.port(), fds[1]);
    }
    close(fds[1]);
    char one = 0;
    EXPECT_EQ(read(fds[0], &one, 1), 1);
    close(fds[0]);
    if (ending != Ending::Exit) kill(pid, SIGTERM);
    Ended ended;
    EXPECT_EQ(waitpid(pid, &ended.status, 0), pid);
    ended.console = readFile(consolePath);
    ended.file = readFile(dir.path() + "/" + dlk::log::test::exeBaseName() + "_" +
                          std::to_string(pid) + ".log");
    return ended;
}

// Every line once, in order, in the text.
void expectEveryLine(const std::string& text, const char* sink) {
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
        char needle[32];
        std::snprintf(needle, sizeof needle, "] [I] line %04d\n", i);
        std::size_t found = text.find(needle, at);
        ASSERT_NE(found, std::string::npos) << sink << " lacks line " << i;
        at = found + 1;
    }
}

void expectEveryDatagram(Collector& collector) {
    std::set<std::string> texts = collector.texts();
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kLines));
    char last[32];
    std::snprintf(last, sizeof last, "line %04d\n", kLines - 1);
    EXPECT_EQ(texts.count(last), 1u);
}

// ThreadSanitizer delivers a signal to a handler only when the thread next
// passes one of its interceptors, which a thread parked in pause() may
// never do: the SIGTERM cases run in the other builds (DLK_TEST_UNDER_TSAN).

TEST(AtTheEnd, ExitWritesEveryQueuedLineToEverySink) {
    TempCwd dir;
    Collector collector(kCollectorRoom);
    Ended ended = runChild(Ending::Exit, dir, collector);
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);
    expectEveryLine(ended.console, "the console");
    expectEveryLine(ended.file, "the file");
    expectEveryDatagram(collector);
}

TEST(AtTheEnd, SigtermWritesEveryQueuedLineThenEndsTheProcessBySigterm) {
#ifdef DLK_TEST_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer may hold the SIGTERM back from its handler; the case runs "
                    "in the other builds";
#endif
    TempCwd dir;
    Collector collector(kCollectorRoom);
    Ended ended = runChild(Ending::WaitForSigterm, dir, collector);
    ASSERT_TRUE(WIFSIGNALED(ended.status)) << ended.status;
    EXPECT_EQ(WTERMSIG(ended.status), SIGTERM);
    expectEveryLine(ended.console, "the console");
    expectEveryLine(ended.file, "the file");
    expectEveryDatagram(collector);
}

TEST(AtTheEnd, AModulesOwnSigtermHandlerStaysItsOwn) {
    TempCwd dir;
    Collector collector(kCollectorRoom);
    Ended ended = runChild(Ending::OwnHandlerThenSigterm, dir, collector);
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.status;
    EXPECT_EQ(WEXITSTATUS(ended.status), 7);
}

int ignoreMessage(uv_loop_t*, DBusConnection*, BusMessage*) { return 0; }

// The bus daemon dies under a module: the module says so in one error line
// and writes everything queued before libdbus ends it (status 1, as before).
TEST(AtTheEnd, ALostBusConnectionIsToldAndTheQueueWrittenBeforeTheProcessEnds) {
    TempCwd dir;
    dlk::testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    std::string consolePath = dir.path() + "/console";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int out = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        close(out);
        dlk::testhost::reset();
        dlk::testhost::setInt("Global.ServerMode", 2);
        int err = 0;
        if (DBusWithLibuvInit(uv_default_loop(), "quorvia.dlk.alarm", ignoreMessage, nullptr,
                              nullptr, &err) == nullptr)
            _exit(90);
        for (int i = 0; i < kLines; ++i) DLK_LOG(LOG_Info, "line %04d\n", i);
        char one = 1;
        (void)!write(fds[1], &one, 1);
        RunUVLoop();
        _exit(91);
    }
    close(fds[1]);
    char one = 0;
    ASSERT_EQ(read(fds[0], &one, 1), 1);
    close(fds[0]);
    kill(bus.pid(), SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string file = readFile(dir.path() + "/" + dlk::log::test::exeBaseName() + "_" +
                                std::to_string(pid) + ".log");
    expectEveryLine(file, "the file");
    expectEveryLine(readFile(consolePath), "the console");
    EXPECT_NE(file.find("] [E] [receive.cpp] - DBusOnMsgCb("), std::string::npos);
    EXPECT_NE(file.find("):DBus Connection Lost, Process Exit\n"), std::string::npos);
}

// A child forked by the module (without exec) inherits the SIGTERM handler
// but has no output thread: SIGTERM still ends it at once.
TEST(AtTheEnd, AForkedChildOfTheModuleStillEndsBySigterm) {
#ifdef DLK_TEST_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer defers a signal raised inside a handler, so the child "
                    "would not end here; the case runs in the other builds";
#endif
    TempCwd dir;
    pid_t module = fork();
    if (module == 0) {
        dlk::testhost::reset();
        DLK_InitLOG("tag", 0, 1);
        DLK_RunLogService();
        pid_t child = fork();
        if (child == 0) {
            for (;;) usleep(10000);
        }
        kill(child, SIGTERM);
        int status = 0;
        waitpid(child, &status, 0);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(module, &status, 0), module);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
