// The module's outgoing messages at the end of its process: what libdbus
// had not yet written when the module returned from main, called exit() or
// got SIGTERM still reaches the receiver, and a stopped daemon cannot hold
// the exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "libuvEngine/bus_harness.h"

namespace dlk::testing {
namespace {

class AModuleAtItsEnd : public BusTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        setenv("DLK_TEST_IDLE_SLEEP_US", std::to_string(GetParam()).c_str(), 1);
        BusTest::SetUp();
    }
    void TearDown() override {
        BusTest::TearDown();
        unsetenv("DLK_TEST_IDLE_SLEEP_US");
    }
    // How many of the next `n` messages the receiver got carry `size` bytes.
    static int received(ChildProcess* receiver, int n, int size) {
        int got = 0;
        for (int i = 0; i < n; ++i) {
            auto line = receiver->expect("MSG", 30000);
            if (!line) break;
            got += line->find("cmd=119 size=" + std::to_string(size) + " ") != std::string::npos;
        }
        return got;
    }
};

struct Burst {
    int count;
    int size;
};

TEST_P(AModuleAtItsEnd, HasWrittenWhatItSentBeforeReturningFromMain) {
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_NE(player, nullptr);
    const Burst bursts[] = {{1, 2097151}, {5, 300000}};
    for (const Burst& b : bursts) {
        ChildProcess* alarm =
            module("quorvia.dlk.alarm", {"--send-and-return", "quorvia.dlk.player",
                                         std::to_string(b.count), std::to_string(b.size)});
        ASSERT_NE(alarm, nullptr);
        EXPECT_EQ(alarm->expect("SENTALL").value_or("none"), "SENTALL 0");
        EXPECT_EQ(received(player, b.count, b.size), b.count) << b.count << " x " << b.size;
        ASSERT_TRUE(alarm->waitExit(20000).has_value());
    }
}

// The loop thread is busy in a callback and writes nothing: the SIGTERM
// path writes the queue itself before the process ends by the signal.
TEST_P(AModuleAtItsEnd, HasWrittenWhatItSentBeforeSigterm) {
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ASSERT_TRUE(player && alarm);
    EXPECT_EQ(alarm->ask("stallloop 4000", "STALLED"), "STALLED");
    EXPECT_EQ(alarm->ask("sendterm quorvia.dlk.player 2 2097151", "SENTALL"), "SENTALL 0");
    EXPECT_EQ(received(player, 2, 2097151), 2);
    const auto status = alarm->waitExit(20000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// A stopped daemon reads nothing: the exit still ends, by the exit budget,
// and says how much was not written.
TEST_P(AModuleAtItsEnd, EndsWithAStoppedDaemonAndSaysWhatWasNotWritten) {
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ASSERT_TRUE(player && alarm);
    ASSERT_EQ(kill(busPid(), SIGSTOP), 0);
    alarm->send("sendexit quorvia.dlk.player 1 2097151");
    const auto status = alarm->waitExit(20000);
    kill(busPid(), SIGCONT);
    ASSERT_TRUE(status.has_value()) << "the exit waited for the daemon";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(alarm->sawLine("SENTALL 0"));
    EXPECT_TRUE(alarm->sawLine("Bus Exit: ")) << "no line about the unwritten rest";
    EXPECT_TRUE(alarm->sawLine(" Bytes Of Outgoing Messages Not Written"));
}

INSTANTIATE_TEST_SUITE_P(BothLoopModes, AModuleAtItsEnd, ::testing::Values(1000, 0),
                         [](const auto& p) { return p.param == 0 ? "EventDriven" : "Paced"; });

}  // namespace
}  // namespace dlk::testing
