// Module processes on a private bus: addressing, size limits, delivery by
// callback and by polling, the library's own commands, the work-day
// exchange with a controller, the key reader, the sender check, bad input,
// and the wire form as a peer that is not built on the library sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "libuvEngine/bus_harness.h"
#include "libuvEngine/peer_json.h"

namespace dlk::testing {
namespace {

// Yields the next line the child printed with this prefix, or the text "<nothing>" when expect
// comes back empty. A comparison then fails with readable output, and an empty optional is not
// dereferenced.
std::string msgOf(ChildProcess* c, const char* prefix = "MSG") {
    auto line = c->expect(prefix);
    return line ? *line : std::string("<nothing>");
}

// Plain substring test. Callers end a number with a space, as in "cmd=7 ", so that cmd=77 does not
// match as well.
bool has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

// Every case runs in both loop modes: paced by the 1 ms idle sleep, and
// event-driven (no idle handle, the loop sleeps in its poll phase).
class ABus : public BusTest, public ::testing::WithParamInterface<int> {
protected:
    // The parameter is the idle sleep in microseconds, 1000 or 0. It goes into the environment
    // before BusTest::SetUp and before a test starts its first module, and the final 1 makes
    // setenv overwrite what the previous case left there.
    void SetUp() override {
        setenv("DLK_TEST_IDLE_SLEEP_US", std::to_string(GetParam()).c_str(), 1);
        BusTest::SetUp();
    }
};

// In the printed lines src is a module's number while dst is a bit mask. The player has number 4,
// so a unicast to it shows dst=16, which is 1 << 4; the alarm is number 1 and the call module
// number 2.
TEST_P(ABus, DeliversAUnicastOnlyToItsDestinationWithEveryField) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* call = module("quorvia.dlk.call");
    ASSERT_TRUE(alarm && player && call);

    EXPECT_EQ(alarm->ask("send quorvia.dlk.player 4660 hello world", "SENT"), "SENT 0");
    EXPECT_EQ(msgOf(player), "MSG src=1 dst=16 cmd=4660 size=11 bc=0 len=11 text=hello world");
    // A null text is still a valid send: it arrives as an empty text with size and len both 0.
    EXPECT_EQ(alarm->ask("sendnull quorvia.dlk.player 5", "SENT"), "SENT 0");
    EXPECT_EQ(msgOf(player), "MSG src=1 dst=16 cmd=5 size=0 bc=0 len=0 text=");

    // The module in between saw neither: its first message is the sentinel.
    EXPECT_EQ(alarm->ask("send quorvia.dlk.call 7 s", "SENT"), "SENT 0");
    // Had one of the two player messages also reached this module, its line with cmd=4660 or cmd=5
    // would come first here and the check would fail.
    EXPECT_TRUE(has(msgOf(call), "cmd=7 "));

    // A name outside the table, and a module of the table that is not running.
    EXPECT_EQ(alarm->ask("send quorvia.dlk.nobody 1 x", "SENT"), "SENT -10");
    EXPECT_TRUE(alarm->waitFor("DBus Create Message Error"));
    EXPECT_EQ(alarm->ask("send quorvia.dlk.ota 1 x", "SENT"), "SENT -13");
    // A text that is not UTF-8 is refused, not sent (and does not abort).
    EXPECT_EQ(alarm->ask("sendbad quorvia.dlk.player 1", "SENT"), "SENT -10");
}

// One broadcast mask with the receivers it should reach; the two flags say whether the player and
// the call module must see the message.
struct BroadcastCase {
    std::uint32_t mask;
    bool player;
    bool call;
};

// Absence is shown without waiting for a timeout. After the broadcast under test a sentinel goes
// to all bits, so a module left out must read the sentinel first. With mask 16 in round 0 the
// player reads cmd=100 and then cmd=900, while the call module reads cmd=900 at once. This rests
// on messages from one sender arriving in order.
TEST_P(ABus, DeliversBroadcastsByBitTestAndNeverToTheirSender) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* call = module("quorvia.dlk.call");
    ASSERT_TRUE(alarm && player && call);
    const BroadcastCase cases[] = {
        {1u << 4, true, false},  {0xFFFFFFFFu, true, true},
        {0, false, false},       {(1u << 4) | (1u << 2), true, true},
        {1u << 1, false, false},  // only the sender's own bit
    };
    int i = 0;
    for (const BroadcastCase& c : cases) {
        // Commands differ from round to round, 100 + i for the broadcast and 900 + i for its
        // sentinel, so a message left over from an earlier round cannot pass for the current one.
        const std::string cmd = std::to_string(100 + i);
        const std::string sentinel = std::to_string(900 + i);
        ASSERT_EQ(alarm->ask("bcast " + std::to_string(c.mask) + " " + cmd + " b", "SENT"),
                  "SENT 0");
        // 4294967295 is 0xFFFFFFFF, all 32 bits set, so the sentinel reaches both receivers
        // whatever mask the case uses.
        ASSERT_EQ(alarm->ask("bcast 4294967295 " + sentinel + " s", "SENT"), "SENT 0");
        for (auto [proc, wanted] : {std::pair{player, c.player}, std::pair{call, c.call}}) {
            std::string first = msgOf(proc);
            if (wanted) {
                // A received broadcast is reported with dst=4294967295 whatever mask was sent:
                // mask 16 does not show up as dst=16. Module code tells it from a unicast by this
                // value and by bc=1.
                EXPECT_EQ(first,
                          "MSG src=1 dst=4294967295 cmd=" + cmd + " size=1 bc=1 len=1 text=b")
                    << "mask " << c.mask;
                // Moves on to the sentinel, which has to be read in both branches; otherwise it
                // would stay queued and upset the next round.
                first = msgOf(proc);
            }
            EXPECT_TRUE(has(first, "cmd=" + sentinel + " ")) << "mask " << c.mask << ": " << first;
        }
        ++i;
    }
    // The sender saw none of its own broadcasts: its first message is this.
    ASSERT_EQ(player->ask("send quorvia.dlk.alarm 55 x", "SENT"), "SENT 0");
    EXPECT_TRUE(has(msgOf(alarm), "cmd=55 "));
}

// The test module's pattern text and checksum (test_module.cpp).
std::string patternSum(std::size_t n, std::uint32_t seed) {
    // 32-bit FNV-1a over a generated text, so no copy of the text is needed. Letter i is 'a' + (i
    // * 7 + seed) % 26: seed 1 gives b, i, p and so on. As 7 and 26 share no factor, the letters
    // run through the whole alphabet before repeating, and another seed shifts them, so mixed-up
    // texts give different sums. The formula must stay equal to the one in the test module.
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ static_cast<unsigned char>('a' + (i * 7 + seed) % 26)) * 16777619u;
    }
    char out[16];
    // Eight hex digits with leading zeros, the form that is compared as text with the sum= field.
    std::snprintf(out, sizeof out, "%08x", h);
    return out;
}

// Large texts reach module code from a buffer of the library's own, after
// their message was released: each arrives whole, with its own content,
// in order among short ones, and the buffer is given back once they stop.
TEST_P(ABus, DeliversLargeTextsWholeAndInOrderAmongShortOnes) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    // With --sums the player's lines carry a sum= field, so content of up to two megabytes can be
    // checked by comparing eight digits.
    ChildProcess* player = module("quorvia.dlk.player", {"--sums"});
    ASSERT_TRUE(alarm && player);
    struct Step {
        const char* command;  // to the alarm module
        std::uint32_t cmd;
        std::size_t len;
        std::uint32_t seed;  // 0: a short literal text
        bool broadcast;
    };
    // The lengths 131072 and 131071 lie on the two sides of 128 KiB, and 2097151 is the longest
    // text allowed. The two longest go out back to back with different seeds, so if the second
    // overwrote the first before delivery, the sum would show it. Command numbers rise with the
    // order of sending.
    const Step steps[] = {
        {"sendpat quorvia.dlk.player 201 262144 1", 201, 262144, 1, false},
        {"send quorvia.dlk.player 202 s", 202, 1, 0, false},
        {"sendpat quorvia.dlk.player 203 2097151 2", 203, 2097151, 2, false},
        {"sendpat quorvia.dlk.player 204 2097151 3", 204, 2097151, 3, false},
        {"bcastpat 16 205 131072 4", 205, 131072, 4, true},
        {"sendpat quorvia.dlk.player 206 131071 5", 206, 131071, 5, false},
        {"bcast 16 207 b", 207, 1, 0, true},
    };
    // The test sends the whole series before it reads the first message, so the loop below
    // compares the order of arrival with the order of sending.
    for (const Step& st : steps) ASSERT_EQ(alarm->ask(st.command, "SENT"), "SENT 0") << st.command;
    for (const Step& st : steps) {
        const std::string got = msgOf(player);
        const std::string dst = st.broadcast ? "4294967295" : "16";
        const std::string sum = st.seed != 0 ? patternSum(st.len, st.seed) : "";
        // The expected part ends with the space after len, which stops a longer number from
        // matching. Failure output is cut to 120 characters because a line may describe a very
        // long text.
        EXPECT_TRUE(has(got, "src=1 dst=" + dst + " cmd=" + std::to_string(st.cmd) + " size=" +
                                 std::to_string(st.len) + " bc=" + (st.broadcast ? "1" : "0") +
                                 " len=" + std::to_string(st.len) + " "))
            << st.command << ": " << got.substr(0, 120);
        if (st.seed != 0) {
            EXPECT_TRUE(has(got, "sum=" + sum + " ")) << st.command << ": " << got.substr(0, 120);
        }
    }
    // This has to be asked right after the last message: the buffer is still held then, which
    // shows that the later 0 comes from a release and not from a buffer that was never there.
    EXPECT_NE(player->ask("textbuf", "TEXTBUF"), "TEXTBUF 0");
    bool released = false;
    // The release happens some time after the last text, so it is polled for, up to 300 times with
    // 50 ms between tries, which is at least 15 seconds before the test gives up.
    for (int i = 0; i < 300 && !released; ++i) {
        released = player->ask("textbuf", "TEXTBUF") == "TEXTBUF 0";
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(released);
}

// 2097151 is 2 MiB minus one byte. That length passes for unicast and broadcast, and one byte more
// is refused before sending, with a different code for each: -1 for the unicast and -12 for the
// broadcast.
TEST_P(ABus, LimitsTextsTo2097151BytesOnBothSides) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* peerCallModule = peer("quorvia.dlk.call");
    ASSERT_TRUE(alarm && player && peerCallModule);

    EXPECT_EQ(alarm->ask("sendn quorvia.dlk.player 1 2097151", "SENT"), "SENT 0");
    // The line is compared whole and ends at "text=", so for a text this long the module reports
    // the length and leaves the content out.
    EXPECT_EQ(msgOf(player), "MSG src=1 dst=16 cmd=1 size=2097151 bc=0 len=2097151 text=");
    EXPECT_EQ(alarm->ask("bcastn 16 2 2097151", "SENT"), "SENT 0");
    EXPECT_EQ(msgOf(player), "MSG src=1 dst=4294967295 cmd=2 size=2097151 bc=1 len=2097151 text=");

    EXPECT_EQ(alarm->ask("sendn quorvia.dlk.player 3 2097152", "SENT"), "SENT -1");
    EXPECT_TRUE(alarm->waitFor("Send Message size 2097152 more than DBUS_MSG_MAX_PAD_SIZE"));
    EXPECT_EQ(alarm->ask("bcastn 16 4 2097152", "SENT"), "SENT -12");
    EXPECT_TRUE(alarm->waitFor("Msg size = 2097152 more than DBUS_MSG_MAX_PAD_SIZE"));
    // Over-long text to a name outside the table: the name is checked first.
    EXPECT_EQ(alarm->ask("sendn quorvia.dlk.nobody 5 2097152", "SENT"), "SENT -10");

    // A foreign sender: a declared length over the limit is dropped even
    // with a short text, and so is a broadcast text over the limit.
    peerCallModule->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                                  R"([["u",2],["u",16],["u",6],["u",2097152],["s","hi"]])"));
    // A broadcast has no size field on the wire, only source, mask, command and text, so here the
    // length of the text itself has to exceed the limit.
    peerCallModule->send(
        peerSignal("/quorvia/dlk/call", R"([["u",2],["u",16],["u",7],["big",2097152]])"));
    peerCallModule->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                                  R"([["u",2],["u",16],["u",8],["u",2],["s","ok"]])"));
    // Command 8 was sent last and is the first message the player reports, which shows that 6 and
    // 7 were dropped.
    EXPECT_EQ(msgOf(player), "MSG src=2 dst=16 cmd=8 size=2 bc=0 len=2 text=ok");
    EXPECT_TRUE(player->waitFor("Receive Message Error Size: 2097152"));
}

// Unlike a broadcast, whose mask is tested for the module's bit, a unicast must carry exactly that
// bit. Mask 17 contains the player's 16 and is still dropped.
TEST_P(ABus, KeepsUnicastsWhoseMaskIsExactlyTheOwnBit) {
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* p = peer("quorvia.dlk.call");
    ASSERT_TRUE(player && p);
    // In turn: the own bit plus another one, no bit, all bits, and the bit just below the own one.
    // They share command 10, so the first delivered message must be command 11, sent with mask 16.
    const std::uint32_t masks[] = {(1u << 4) | 1u, 0u, 0xFFFFFFFFu, 1u << 3};
    for (std::uint32_t m : masks) {
        p->send(
            peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                     R"([["u",2],["u",)" + std::to_string(m) + R"(],["u",10],["u",1],["s","n"]])"));
    }
    p->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                     R"([["u",2],["u",16],["u",11],["u",1],["s","y"]])"));
    EXPECT_EQ(msgOf(player), "MSG src=2 dst=16 cmd=11 size=1 bc=0 len=1 text=y");
}

TEST_P(ABus, IgnoresAPeerThatClaimsAModuleItDoesNotOwn) {
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    // Two kinds of impostor: one owns the call module's name but claims another number, the other
    // owns no module name at all.
    ChildProcess* spoof = peer("quorvia.dlk.call");
    ChildProcess* nameless = peer();
    ASSERT_TRUE(player && alarm && spoof && nameless);
    // Snapshot of the heartbeat report. Comparing it later shows whether a refused message still
    // counted as a sign of life.
    const std::string before = player->ask("hb", "HB");

    // Claims to be the alarm module (1), which another process owns, and the
    // controller (0), which nobody owns.
    spoof->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                         R"([["u",1],["u",16],["u",20],["u",1],["s","a"]])"));
    nameless->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                            R"([["u",0],["u",16],["u",21],["u",1],["s","b"]])"));
    nameless->send(peerSignal("/quorvia/dlk/alarm", R"([["u",1],["u",16],["u",22],["s","c"]])"));
    // Both refusals must be seen before the heartbeat is asked for again. Without this wait the
    // report could be unchanged merely because the messages had not been handled yet.
    ASSERT_TRUE(player->waitFor("Receive Message From Unverified Sender: srcModule = 0"));
    ASSERT_TRUE(player->waitFor("srcModule = 1"));
    EXPECT_EQ(player->ask("hb", "HB"), before);

    // Speaking for its own module it is heard, and refreshes a heartbeat.
    spoof->send(peerCall("quorvia.dlk.player", "/quorvia/dlk/player",
                         R"([["u",2],["u",16],["u",23],["u",1],["s","d"]])"));
    EXPECT_TRUE(has(msgOf(player), "src=2 dst=16 cmd=23 "));
    EXPECT_NE(player->ask("hb", "HB"), before);
}

// Each bad message breaks one expectation: number or type of arguments, member name, interface, or
// declared size. Those with a command field use 30 to 37, so one that slipped through could be
// recognised in the failure text.
TEST_P(ABus, SurvivesABurstOfMalformedMessagesAndTakesTheNextGoodOne) {
    ChildProcess* player = module("quorvia.dlk.player");
    ChildProcess* p = peer("quorvia.dlk.call");
    ASSERT_TRUE(player && p);
    const std::string dst = "quorvia.dlk.player";
    const std::string path = "/quorvia/dlk/player";
    const std::string bad[] = {
        peerCall(dst, path, R"([["u",2],["u",16],["u",30],["s","short"]])"),
        peerCall(dst, path, R"([])"),
        peerCall(dst, path, R"([["s","a"],["s","b"],["s","c"],["s","d"],["s","e"]])"),
        peerCall(dst, path, R"([["u",2],["u",16],["u",31],["u",1],["u",5]])"),
        peerCall(dst, path, R"([["u",2],["u",16],["u",32],["u",1],["s","x"]])", "APIX"),
        peerCall(dst, path, R"([["u",2],["u",16],["u",33],["u",1],["s","x"]])", "API",
                 "quorvia.dlk.Other"),
        peerCall(dst, path, R"([["u",2],["u",16],["u",34],["u",4294967295],["s","x"]])"),
        peerSignal("/quorvia/dlk/call", R"([["u",2],["u",16],["u",35]])"),
        peerSignal("/quorvia/dlk/call", R"([["u",2],["u",16],["u",36],["s","x"]])", "Other"),
        peerSignal("/quorvia/dlk/call", R"([["i",-1],["u",16],["u",37],["s","x"]])"),
    };
    // 10 messages in 20 rounds make 200 in a row. The first one reported to module code must
    // nevertheless be command 40, sent after them.
    for (int round = 0; round < 20; ++round) {
        for (const std::string& b : bad) p->send(b);
    }
    p->send(peerCall(dst, path, R"([["u",2],["u",16],["u",40],["u",4],["s","good"]])"));
    EXPECT_EQ(msgOf(player), "MSG src=2 dst=16 cmd=40 size=4 bc=0 len=4 text=good");
    EXPECT_TRUE(player->waitFor("Receive API Message Error:"));
    EXPECT_TRUE(player->waitFor("Receive Notify Message Error:"));
    // The answer to a ping shows that the process is still running and reading its input after the
    // burst.
    EXPECT_EQ(player->ask("ping alive", "PONG"), "PONG alive");
}

// A unicast is a method call on the receiver's path with source, mask, command, size and text,
// here 1|16|4660|2|hi. A broadcast is a signal from the sender's path, without destination and
// without the size, here 1|16|9|yo. Both carry the no-reply flag. Peers that are not built on the
// library depend on this layout.
TEST_P(ABus, SpeaksTheWireFormAForeignPeerExpects) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* p = peer("quorvia.dlk.player");
    ASSERT_TRUE(alarm && p);
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 4660 hi", "SENT"), "SENT 0");
    EXPECT_EQ(msgOf(p, "WIRE"),
              "WIRE type=call path=/quorvia/dlk/player iface=quorvia.dlk.Tornvale member=API "
              "sig=uuuus noreply=1 dest=quorvia.dlk.player args=1|16|4660|2|hi");
    ASSERT_EQ(alarm->ask("bcast 16 9 yo", "SENT"), "SENT 0");
    EXPECT_EQ(msgOf(p, "WIRE"),
              "WIRE type=signal path=/quorvia/dlk/alarm iface=quorvia.dlk.Tornvale member=Notify "
              "sig=uuus noreply=1 dest=None args=1|16|9|yo");
    // And the module takes the peer's well-formed messages of both kinds.
    p->send(peerCall("quorvia.dlk.alarm", "/quorvia/dlk/alarm",
                     R"([["u",4],["u",2],["u",5],["u",2],["s","ok"]])"));
    EXPECT_EQ(msgOf(alarm), "MSG src=4 dst=2 cmd=5 size=2 bc=0 len=2 text=ok");
    // The signal carries no size, so the size=3 expected below can only come from the length of
    // "all". Mask 2 is the alarm's bit, 1 << 1.
    p->send(peerSignal("/quorvia/dlk/player", R"([["u",4],["u",2],["u",6],["s","all"]])"));
    EXPECT_EQ(msgOf(alarm), "MSG src=4 dst=4294967295 cmd=6 size=3 bc=1 len=3 text=all");
}

TEST_P(ABus, PolledDeliveryKeepsOrderAndConsumesTheLibrarysCommands) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* player = module("quorvia.dlk.player", {"--poll"});
    ASSERT_TRUE(alarm && player);
    // Mixes commands the library handles itself with ordinary ones. 0x0900, 0xF300 and 0 must not
    // come out of the poll, while the neighbouring 0x0903 and 0x0906 must, printed in decimal as
    // 2307 and 2310.
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 0x0900 cfg", "SENT"), "SENT 0");
    ASSERT_EQ(
        alarm->ask("send quorvia.dlk.player 0xF300 {\"type\":3,\"value\":32,\"param\":1}", "SENT"),
        "SENT 0");
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 77 one", "SENT"), "SENT 0");
    ASSERT_EQ(alarm->ask("bcast 16 0x0903 two", "SENT"), "SENT 0");
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 0x0906 three", "SENT"), "SENT 0");
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 0 zero", "SENT"), "SENT 0");
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 78 four", "SENT"), "SENT 0");

    // "POLLED none" only means that nothing is available yet, so it is retried up to 5000 times
    // with 2 ms between tries. A message that never comes ends as "<nothing>" and fails the
    // comparison.
    auto nextPolled = [&] {
        for (int i = 0; i < 5000; ++i) {
            std::string l = player->ask("poll", "POLLED");
            if (l != "POLLED none") return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::string("<nothing>");
    };
    EXPECT_EQ(nextPolled(), "POLLED src=1 dst=16 cmd=77 size=3 bc=0 len=3 text=one");
    // The configuration message ahead of it went to the host, not to us.
    EXPECT_EQ(player->ask("cfgmsg", "CFGMSG"), "CFGMSG 1");
    EXPECT_EQ(nextPolled(), "POLLED src=1 dst=4294967295 cmd=2307 size=3 bc=1 len=3 text=two");
    EXPECT_EQ(nextPolled(), "POLLED src=1 dst=16 cmd=2310 size=5 bc=0 len=5 text=three");
    // "four" directly after "three" shows that command 0, sent between them, was not handed out.
    EXPECT_EQ(nextPolled(), "POLLED src=1 dst=16 cmd=78 size=4 bc=0 len=4 text=four");
}

TEST_P(ABus, DeliversToAModuleThatFetchesFromATimerOfItsOwn) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    // In this mode the module fetches on its own timer and prints TIMED lines, so the test sends
    // no poll command and just waits for the output.
    ChildProcess* player = module("quorvia.dlk.player", {"--poll-timer"});
    ASSERT_TRUE(alarm && player);
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 0x0900 cfg", "SENT"), "SENT 0");
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 77 one", "SENT"), "SENT 0");
    ASSERT_EQ(alarm->ask("bcast 16 88 two", "SENT"), "SENT 0");
    EXPECT_EQ(msgOf(player, "TIMED"), "TIMED src=1 dst=16 cmd=77 size=3 bc=0 len=3 text=one");
    EXPECT_EQ(msgOf(player, "TIMED"),
              "TIMED src=1 dst=4294967295 cmd=88 size=3 bc=1 len=3 text=two");
    EXPECT_EQ(player->ask("cfgmsg", "CFGMSG"), "CFGMSG 1");
}

TEST_P(ABus, FetchingGivesNothingToAModuleWithACallback) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_TRUE(alarm && player);
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 12 x", "SENT"), "SENT 0");
    // Waiting for the callback's line first makes sure that the message has arrived; only then
    // does an empty poll show that it is not offered a second time.
    EXPECT_TRUE(has(msgOf(player), "cmd=12 "));
    EXPECT_EQ(player->ask("poll", "POLLED"), "POLLED none");
}

TEST_P(ABus, FollowsTheWifiStatusBroadcast) {
    ChildProcess* wifi = module("quorvia.dlk.wifi");
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_TRUE(wifi && player);
    EXPECT_EQ(player->ask("wifi", "WIFI"), "WIFI 0");
    // 5 comes first so that the state visibly leaves its initial 0, and it must be reported as 1,
    // not as 5. The second case takes the state back to 0.
    const std::pair<const char*, const char*> cases[] = {{"5", "WIFI 1"}, {"0", "WIFI 0"}};
    int i = 0;
    for (auto [value, expected] : cases) {
        ASSERT_EQ(
            wifi->ask(std::string("bcast 4294967295 0x0B07 {\"connected\":") + value + "}", "SENT"),
            "SENT 0");
        // The sentinel follows the status on the same path. Once the player has reported it, the
        // status has been handled and the question below cannot come too early.
        ASSERT_EQ(wifi->ask("bcast 4294967295 " + std::to_string(500 + i) + " s", "SENT"),
                  "SENT 0");
        // The status broadcast itself never reaches module code.
        EXPECT_TRUE(has(msgOf(player), "cmd=" + std::to_string(500 + i) + " "));
        EXPECT_EQ(player->ask("wifi", "WIFI"), expected);
        ++i;
    }
}

// Asking for a work day without a table returns -31 and sends the controller a request. That
// request is command 61696, which is 0xF100, from module 4 to mask 1, the controller's bit 1 << 0.
TEST_P(ABus, AsksTheControllerForTheWorkDayTableAndUsesItsAnswer) {
    ChildProcess* controller = module("quorvia.dlk.controller", {"--serve-workday"});
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_TRUE(controller && player);
    EXPECT_EQ(player->ask("synced", "SYNCED"), "SYNCED 0");
    EXPECT_EQ(player->ask("workday 0 0", "WORKDAY"), "WORKDAY -31");
    EXPECT_TRUE(has(msgOf(controller), "src=4 dst=1 cmd=61696 "));
    EXPECT_TRUE(controller->waitFor("ANSWERED 0"));
    std::string synced;
    // The answer travels back on its own time after ANSWERED, so the synced state is polled, up to
    // 5000 times with 2 ms between tries.
    for (int i = 0; i < 5000 && synced != "SYNCED 1"; ++i) {
        synced = player->ask("synced", "SYNCED");
        if (synced != "SYNCED 1") std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(synced, "SYNCED 1");
    EXPECT_EQ(player->ask("workday 0 0", "WORKDAY"), "WORKDAY 0");  // 1 January is off
    EXPECT_EQ(player->ask("workday 0 1", "WORKDAY"), "WORKDAY 1");
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900, so for a clock in 2030 this asks for year 131. The table does not
    // cover the following year: the result is -2, and the controller is expected to receive a
    // second request.
    EXPECT_EQ(player->ask("workday " + std::to_string(tm.tm_year + 1) + " 0", "WORKDAY"),
              "WORKDAY -2");
    EXPECT_TRUE(has(msgOf(controller), "cmd=61696 "));
}

TEST_P(ABus, TakesTheWorkDayTableOnlyFromTheController) {
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_TRUE(alarm && player);
    std::string flags = "[";
    // 366 flags, enough for a leap year, joined by commas with none before the first.
    for (int i = 0; i < 366; ++i) flags += i == 0 ? "0" : ",0";
    flags += "]";
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 0xF101 {\"holidayDBSynced\":1,\"year\":2030,"
                         "\"dayFlags\":" +
                             flags + "}",
                         "SENT"),
              "SENT 0");
    // The sentinel again: once command 13 has arrived, the table sent before it has been handled,
    // so SYNCED 0 means refused and not merely pending.
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 13 s", "SENT"), "SENT 0");
    EXPECT_TRUE(has(msgOf(player), "cmd=13 "));
    EXPECT_EQ(player->ask("synced", "SYNCED"), "SYNCED 0");
    EXPECT_TRUE(player->waitFor("Work Day Table From Module 1 Refused"));
}

// The return value 0 only says that the job was accepted. The code of the send itself comes later
// through the callback: 0 for the controller, -10 for the unknown name, although both calls
// returned 0.
TEST_P(ABus, SendsJsonAsynchronouslyAndReportsTheSendsCode) {
    ChildProcess* controller = module("quorvia.dlk.controller");
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_TRUE(controller && player);
    // The result comes from a work-queue thread and may be printed before
    // the call's own return value: look for it among every line read.
    EXPECT_EQ(player->ask("async quorvia.dlk.controller 0x4321 130", "ASYNCRET"), "ASYNCRET 0");
    EXPECT_TRUE(player->waitFor("ASYNC 0"));
    const std::string got = msgOf(controller);
    // 17185 is 0x4321 in decimal, and dst=1 is the controller's bit.
    EXPECT_TRUE(has(got, "src=4 dst=1 cmd=17185 ")) << got;
    EXPECT_TRUE(has(got, "\"year\":130")) << got;
    EXPECT_EQ(player->ask("async quorvia.dlk.nobody 1 130", "ASYNCRET"), "ASYNCRET 0");
    EXPECT_TRUE(player->waitFor("ASYNC -10"));
    // The space after ASYNC keeps the ASYNCRET lines out of the count.
    EXPECT_EQ(player->countLines("ASYNC "), 2);  // one result per send
}

TEST_P(ABus, RefusesToStartWhenItsNameIsOwnedElsewhere) {
    // The peer must hold the name before the module starts, and it does not allow replacement, so
    // start-up ends with -5.
    ASSERT_TRUE(peer("quorvia.dlk.player"));
    EXPECT_EQ(failingModule("quorvia.dlk.player"), "FAIL -5");
}

TEST_P(ABus, TakesOverANameWhoseOwnerAllowsReplacement) {
    ChildProcess* p = peer("quorvia.dlk.player", "--allow-replacement");
    ASSERT_TRUE(p);
    ChildProcess* player = module("quorvia.dlk.player");
    ASSERT_TRUE(player);
    ChildProcess* alarm = module("quorvia.dlk.alarm");
    ASSERT_TRUE(alarm);
    // The start alone does not prove the takeover. A message sent to the name must now reach the
    // module and not the former owner.
    ASSERT_EQ(alarm->ask("send quorvia.dlk.player 3 mine", "SENT"), "SENT 0");
    EXPECT_TRUE(has(msgOf(player), "cmd=3 "));
}

TEST_P(ABus, HandsEachKeyRecordToTheKeyCallback) {
    const std::filesystem::path dev = std::filesystem::path(dir_) / "dev/input";
    std::filesystem::create_directories(dev);
    const std::string fifo = (dev / "event2").string();
    // The FIFO stands in for the key device and has to exist before the module starts, because a
    // missing device leaves the module running without keys.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess* keys = module("quorvia.dlk.light_mcu", {"--key"});
    ASSERT_TRUE(keys);
    const std::uint16_t records[][3] = {{1, 30, 1}, {1, 30, 0}, {4, 4, 0}};
    // The last value is negative to check that the sign survives the way to the callback.
    const std::int32_t values[] = {1, 0, -7};
    // One writer for every record, as the kernel's device stays one open
    // file: the reader keeps it open and takes each record as it comes. (A
    // writer that closed after each record would race the reader's reopen
    // after end of file.)
    int fd = open(fifo.c_str(), O_WRONLY);  // waits for the reader's open
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        // The record as this platform's kernel writes it (16 bytes on
        // 32-bit ARM, 24 on 64-bit systems).
        input_event rec{};
        rec.type = records[i][0];
        rec.code = records[i][1];
        rec.value = values[i];
        // Records are written one at a time and each is awaited before the next, so a reader that
        // held them back until more data came would fail here.
        ASSERT_EQ(write(fd, &rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
        EXPECT_EQ(keys->expect("KEY").value_or("<nothing>"),
                  "KEY " + std::to_string(records[i][0]) + " " + std::to_string(records[i][1]) +
                      " " + std::to_string(values[i]));
    }
    close(fd);
}

TEST_P(ABus, RunsWithoutKeysWhenTheKeyDeviceIsMissing) {
    ChildProcess* keys = module("quorvia.dlk.light_mcu", {"--key"});
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->waitFor("Open Key Event File["));
    EXPECT_EQ(keys->ask("ping on", "PONG"), "PONG on");
    // Counted after the ping was answered: up to then the failed opening has been reported once
    // and not repeated.
    EXPECT_EQ(keys->countLines("Open Key Event File["), 1);
}

// Runs each test above twice, with 1000 for the paced loop and 0 for the event-driven one; the
// lambda puts the mode into the test's name.
INSTANTIATE_TEST_SUITE_P(LoopModes, ABus, ::testing::Values(1000, 0),
                         [](const auto& p) { return p.param == 0 ? "EventLoop" : "PacedLoop"; });

}  // namespace
}  // namespace dlk::testing
