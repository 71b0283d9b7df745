// The bound of polled delivery: a module that fetches too slowly keeps at
// most Global.Bus.PollQueueLimitBytes of module messages; what does not fit
// is dropped, counted and reported in one line once there is room again,
// while the library's own commands and the owner tracking keep working.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "libuvEngine/bus_harness.h"

namespace dlk::testing {
namespace {

struct Stats {
    long messages = -1;
    long bytes = -1;
    long dropped = -1;
};

Stats pollStats(ChildProcess* c) {
    std::istringstream in(c->ask("pollstats", "POLLSTATS"));
    std::string word;
    Stats s;
    in >> word >> s.messages >> s.bytes >> s.dropped;
    return s;
}

// Asks until the module has taken `n` messages in (queued or dropped).
Stats waitUntilTaken(ChildProcess* c, long n) {
    Stats s;
    for (int i = 0; i < 2000; ++i) {
        s = pollStats(c);
        if (s.messages + s.dropped >= n) break;
    }
    return s;
}

class APolledModule : public BusTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        setenv("DLK_TEST_IDLE_SLEEP_US", std::to_string(GetParam()).c_str(), 1);
        // Ten messages of 10,000 bytes and their overhead fit; the eleventh not.
        setenv("DLK_TEST_POLL_LIMIT", "102400", 1);
        BusTest::SetUp();
    }
    void TearDown() override {
        BusTest::TearDown();
        unsetenv("DLK_TEST_IDLE_SLEEP_US");
        unsetenv("DLK_TEST_POLL_LIMIT");
    }
};

TEST_P(APolledModule, DropsWhatDoesNotFitAndSaysHowManyOnceThereIsRoom) {
    ChildProcess* player = module("quorvia.dlk.player", {"--poll"});
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ASSERT_TRUE(player && alarm);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(
            alarm->ask("sendn quorvia.dlk.player " + std::to_string(1000 + i) + " 10000", "SENT"),
            "SENT 0");
    }
    // The library's own commands are kept past the bound: one from the
    // alarm, and one from a module that joins now, which only the owner
    // tracking lets through the sender check.
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 0x0900 first", "SENT"), "SENT 0");
    Stats s = waitUntilTaken(player, 21);
    ChildProcess* call = module("quorvia.dlk.call");
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->ask("send quorvia.dlk.player 0x0901 second", "SENT"), "SENT 0");
    s = waitUntilTaken(player, 22);
    EXPECT_EQ(s.messages, 12);
    EXPECT_EQ(s.dropped, 10);
    EXPECT_LE(s.bytes, 102400 + 2 * (5 + 128));
    EXPECT_FALSE(player->sawLine("Poll Queue Full"));  // no room yet

    // Fetching makes room: the first ten module messages in order, both
    // library commands applied, and one line with the count.
    std::string got;
    for (int i = 0; i < 12; ++i) {
        const std::string l = player->ask("poll", "POLLED");
        const auto at = l.find(" cmd=");
        if (at != std::string::npos) got += l.substr(at + 5, 4) + ",";
    }
    EXPECT_EQ(got, "1000,1001,1002,1003,1004,1005,1006,1007,1008,1009,");
    EXPECT_EQ(player->ask("cfgmsg", "CFGMSG"), "CFGMSG 2");
    EXPECT_TRUE(player->waitFor("Poll Queue Full, 10 Messages Dropped"));
    EXPECT_EQ(player->countLines("Poll Queue Full"), 1);

    // With room again, module messages are taken as before.
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 2000 after", "SENT"), "SENT 0");
    std::string after = "POLLED none";
    for (int i = 0; i < 5000 && after == "POLLED none"; ++i) after = player->ask("poll", "POLLED");
    EXPECT_NE(after.find("cmd=2000 "), std::string::npos) << after;
    EXPECT_EQ(pollStats(player).dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(BothLoopModes, APolledModule, ::testing::Values(1000, 0),
                         [](const auto& p) { return p.param == 0 ? "EventDriven" : "Paced"; });

}  // namespace
}  // namespace dlk::testing
