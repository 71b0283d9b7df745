// What module code and callers are told across real module processes:
// the length a unicast really carries, the order in which the library's
// own commands are applied under polled delivery, a unicast to a module
// that is not running, and the thread an asynchronous send reports on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "libuvEngine/bus_harness.h"
#include "libuvEngine/peer_json.h"

namespace dlk::testing {
namespace {

bool has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

// The next message module code got: by callback ("MSG") or, under polled
// delivery, by fetching until something comes ("POLLED").
std::string nextMessage(ChildProcess* c, bool polled) {
    if (!polled) return c->expect("MSG").value_or("<nothing>");
    for (int i = 0; i < 5000; ++i) {
        std::string l = c->ask("poll", "POLLED");
        if (l != "POLLED none") return l;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "<nothing>";
}

struct LengthCase {
    const char* label;
    std::uint64_t declared;
    std::string args;      // the text argument as a peer pair
    std::string expected;  // what module code gets after "src=2 dst=16 cmd=N ", "" dropped
    const char* logLine;   // the one line it causes, "" none
};

class ABusSender : public BusTest {};
class ABusPolledByTwoThreads : public BusTest, public ::testing::WithParamInterface<int> {};
class ABusReceiver : public BusTest, public ::testing::WithParamInterface<bool> {};

// A peer states a length and sends some text. Module code always gets the
// text's own length; a declared length over the limit is still dropped.
TEST_P(ABusReceiver, GivesAUnicastTheLengthOfTheTextThatArrived) {
    const bool polled = GetParam();
    ChildProcess* player =
        polled ? module("quorvia.dlk.player", {"--poll"}) : module("quorvia.dlk.player");
    ChildProcess* p = peer("quorvia.dlk.call");
    ASSERT_TRUE(player && p);
    // clang-format off
    const LengthCase cases[] = {
        {"liar",      2000000,    R"(["s","hi"])",      "size=2 bc=0 len=2 text=hi",
         "Receive Message Size Mismatch: declared 2000000, arrived 2,"},
        {"zero",      0,          R"(["s","hello"])",   "size=5 bc=0 len=5 text=hello",
         "Receive Message Size Mismatch: declared 0, arrived 5,"},
        {"oneMore",   3,          R"(["s","hi"])",      "size=2 bc=0 len=2 text=hi",
         "Receive Message Size Mismatch: declared 3, arrived 2,"},
        {"atLimit",   2097151,    R"(["s","hi"])",      "size=2 bc=0 len=2 text=hi",
         "Receive Message Size Mismatch: declared 2097151, arrived 2,"},
        {"honest",    2,          R"(["s","hi"])",      "size=2 bc=0 len=2 text=hi", ""},
        {"empty",     0,          R"(["s",""])",        "size=0 bc=0 len=0 text=", ""},
        {"overLimit", 2097152,    R"(["s","hi"])",      "", "Receive Message Error Size: 2097152"},
        {"huge",      4294967295, R"(["s","hi"])",      "", "Receive Message Error Size: -1"},
        {"bigText",   5,          R"(["big",2097160])", "", "Receive Message Error Size: 2097160"},
    };
    // clang-format on
    std::uint32_t cmd = 100;
    for (const LengthCase& c : cases) {
        p->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                         R"([["u",2],["u",16],["u",)" + std::to_string(cmd) + R"(],["u",)" +
                             std::to_string(c.declared) + "]," + c.args + "]"));
        // A sentinel after each case shows that a dropped one was dropped.
        p->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                         R"([["u",2],["u",16],["u",999],["u",1],["s","s"]])"));
        const std::string head = "src=2 dst=16 cmd=" + std::to_string(cmd) + " ";
        if (c.expected[0] != '\0') {
            const std::string got = nextMessage(player, polled);
            EXPECT_TRUE(has(got, head + c.expected)) << c.label << ": " << got;
        }
        EXPECT_TRUE(has(nextMessage(player, polled), "cmd=999 ")) << c.label;
        if (c.logLine[0] != '\0') {
            EXPECT_TRUE(player->waitFor(c.logLine)) << c.label;
        }
        ++cmd;
    }
    // One warning per lying message, none for the honest ones.
    EXPECT_EQ(player->ask("ping done", "PONG"), "PONG done");
    EXPECT_EQ(player->countLines("Receive Message Size Mismatch"), 4);
    for (const LengthCase& c : cases) {
        if (c.logLine[0] != '\0') {
            EXPECT_EQ(player->countLines(c.logLine), 1) << c.label;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Delivery, ABusReceiver, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Polled" : "Callback"; });

// Under polled delivery two threads fetch at once. The first configuration
// message takes long to apply; the ones behind it still wait for it, so
// the host sees them one at a time and in the order they were sent.
TEST_P(ABusPolledByTwoThreads, AppliesTheLibrarysOwnCommandsInArrivalOrder) {
    setenv("DLK_TEST_IDLE_SLEEP_US", std::to_string(GetParam()).c_str(), 1);
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* player = module("quorvia.dlk.player", {"--poll", "--record-cfg"});
    ASSERT_TRUE(alarm && player);
    const char* texts[] = {"slow", "2", "3", "4", "5", "6", "7", "8"};
    int sent = 0;
    for (const char* t : texts) {
        const std::string cmd = sent % 2 == 0 ? "0x0900" : "0x0905";
        ASSERT_EQ(alarm->ask("send quorvia.dlk.player " + cmd + " " + t, "SENT"), "SENT 0");
        ++sent;
        // A module message in between changes nothing.
        ASSERT_EQ(alarm->ask("send quorvia.dlk.player 77 m", "SENT"), "SENT 0");
    }
    // Everything is queued (each message refreshed the alarm's heartbeat)
    // before the two threads start.
    std::string hb;
    for (int i = 0; i < 2000 && hb != "HB 16"; ++i) {
        hb = player->ask("hb", "HB");
        if (hb != "HB 16") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(hb, "HB 16");
    EXPECT_EQ(player->ask("drain2 8", "APPLIED"), "APPLIED slow,2,3,4,5,6,7,8 OVERLAP 0");
}

INSTANTIATE_TEST_SUITE_P(LoopModes, ABusPolledByTwoThreads, ::testing::Values(1000, 0),
                         [](const auto& p) { return p.param != 0 ? "PacedLoop" : "EventLoop"; });

// A module process started under a name it cannot serve is refused with
// -1 and goes on running (libdbus would abort it on an invalid name); the
// bus then knows no owner of the controller's name.
TEST_F(ABusSender, RefusesToStartUnderANameNoModuleHas) {
    for (const char* name : {"player", "quorvia..dlk", "quorvia.dlk.nobody"}) {
        EXPECT_EQ(failingModule(name), "FAIL -1") << name;
    }
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->ask("send quorvia.dlk.controller 1 x", "SENT"), "SENT -13");
}

// The player is not running, then runs, then is gone again: each unicast
// to it, plain, JSON or asynchronous, is told which.
TEST_F(ABusSender, RefusesAUnicastToAModuleThatIsNotRunning) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->ask("send quorvia.dlk.player 1 lost", "SENT"), "SENT -13");
    EXPECT_TRUE(
        alarm->waitFor("Send Message Error: quorvia.dlk.player is not running, busCmd = 1"));
    EXPECT_EQ(alarm->ask("json quorvia.dlk.player 2 130", "SENT"), "SENT -13");
    EXPECT_EQ(alarm->ask("async quorvia.dlk.player 3 130", "ASYNCRET"), "ASYNCRET 0");
    // The result comes from a work-queue thread and may be printed before
    // the call's own return value: look for it among every line read.
    EXPECT_TRUE(alarm->waitFor("ASYNC -13"));

    // Right after the player joined, the alarm's record of owners may not
    // know it yet: the daemon is asked, and the message arrives.
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_TRUE(player);
    EXPECT_EQ(alarm->ask("send quorvia.dlk.player 4 here", "SENT"), "SENT 0");
    EXPECT_TRUE(
        has(player->expect("MSG").value_or("<nothing>"), "cmd=4 size=4 bc=0 len=4 text=here"));
    EXPECT_EQ(alarm->ask("json quorvia.dlk.player 5 130", "SENT"), "SENT 0");
    EXPECT_TRUE(has(player->expect("MSG").value_or("<nothing>"), "cmd=5 "));

    // Once it is gone, the refusal comes back (as soon as the bus saw it go).
    player->send("quit");
    std::string last;
    for (int i = 0; i < 2000 && last != "SENT -13"; ++i) {
        last = alarm->ask("send quorvia.dlk.player 6 gone", "SENT");
        if (last != "SENT -13") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(last, "SENT -13");
    // Broadcasts are not addressed to one module: sent as before.
    EXPECT_EQ(alarm->ask("bcast 16 7 all", "SENT"), "SENT 0");
}

}  // namespace
}  // namespace dlk::testing
