// The caller's side: level names and letters, the gate and the mask, what a
// queued record holds, the line format and the console form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "dlk_log.h"
#include "log/log_line.h"
#include "log/log_state.h"
#include "tests/log/log_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using dlk::test::takeQueued;

// One row of the level table. The two expectations are separate because a value can have a name
// and no letter: 0x0 is "LOG_Close" but gives "?".
struct LevelCase {
    unsigned value;
    const char* name;
    const char* letter;
};

class ALevel : public ::testing::TestWithParam<LevelCase> {};

// Both lookups match the whole value, not its bits: 0x3 holds the bits of LOG_Fatal and LOG_Error
// yet must give "Unknown" and "?". That fallback differs from the real level 0x200, which is
// "LOG_Unknown" and "U".
TEST_P(ALevel, HasItsNameAndLetter) {
    EXPECT_STREQ(LogLeveToString(GetParam().value), GetParam().name);
    EXPECT_STREQ(LogLevelToStr(GetParam().value), GetParam().letter);
}

INSTANTIATE_TEST_SUITE_P(
    EveryValue, ALevel,
    ::testing::Values(LevelCase{0x0, "LOG_Close", "?"}, LevelCase{0x1, "LOG_Fatal", "F"},
                      LevelCase{0x2, "LOG_Error", "E"}, LevelCase{0x4, "LOG_Warn", "W"},
                      LevelCase{0x8, "LOG_Debug", "D"}, LevelCase{0x10, "LOG_Info", "I"},
                      LevelCase{0x20, "LOG_Test", "T"}, LevelCase{0x40, "LOG_Call", "C"},
                      LevelCase{0x80, "LOG_Devp", "V"}, LevelCase{0x100, "LOG_Step", "S"},
                      LevelCase{0x200, "LOG_Unknown", "U"}, LevelCase{0xFFFFFFFFu, "LOG_All", "A"},
                      // combinations and unknown bits
                      LevelCase{0x3, "Unknown", "?"}, LevelCase{0x81, "Unknown", "?"},
                      LevelCase{0x400, "Unknown", "?"}, LevelCase{0x80000000u, "Unknown", "?"}));

// Needs a process state in which the gate has not been opened. LOG_Error is in the load-time mask,
// so only the closed gate can hold back the two formatted calls.
TEST(TheGate, BeforeInitQueuesOnlyTheTwoStringCalls) {
    DLK_LOG(LOG_Error, "formatted %d\n", 1);
    DLK_LOG_UNTAG(LOG_Error, "untagged %d\n", 2);
    DLK_LogRawString(LOG_Error, "raw %d\n");
    DLK_LogStrWithoutPrint(LOG_Debug, "quiet\n");
    auto queued = takeQueued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].text, "raw %d\n");  // unformatted
    EXPECT_EQ(queued[0].bTagged, 1);
    EXPECT_EQ(queued[0].bPrinted, 0);
    EXPECT_EQ(queued[1].text, "quiet\n");
    EXPECT_EQ(queued[1].bTagged, 1);
    // The two string calls differ in this flag: 0 for DLK_LogRawString, 1 for
    // DLK_LogStrWithoutPrint. Both records are tagged.
    EXPECT_EQ(queued[1].bPrinted, 1);
}

// Six calls, four records: "c" and "d" come after the gate closes and are dropped, while the
// string calls still get through. The indexes also check that records come out in call order.
TEST(TheGate, DisableStopsTheFormattedCallsOnly) {
    DLK_EnableLogOut();
    DLK_LOG(LOG_Info, "a%s\n", "1");
    DLK_LOG_UNTAG(LOG_Info, "b%s\n", "2");
    DLK_DisableLogOut();
    DLK_LOG(LOG_Info, "c\n");
    DLK_LOG_UNTAG(LOG_Info, "d\n");
    DLK_LogRawString(LOG_Info, "e\n");
    DLK_LogStrWithoutPrint(LOG_Info, "f\n");
    auto queued = takeQueued();
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[0].text, "a1\n");
    EXPECT_EQ(queued[0].bTagged, 1);
    EXPECT_EQ(queued[1].text, "b2\n");
    EXPECT_EQ(queued[1].bTagged, 0);
    EXPECT_EQ(queued[2].text, "e\n");
    EXPECT_EQ(queued[3].text, "f\n");
}

struct MaskCase {
    int level;
    bool passes;  // under the load-time mask 0x11F
};

class TheLoadTimeMask : public ::testing::TestWithParam<MaskCase> {};

// The gate is opened first, so the mask alone decides whether the single call leaves one record or
// none.
TEST_P(TheLoadTimeMask, PassesALevelThatSharesABit) {
    DLK_EnableLogOut();
    DLK_LOG(GetParam().level, "x\n");
    EXPECT_EQ(takeQueued().size(), GetParam().passes ? 1u : 0u);
}

// A combined level passes if one of its bits is in the mask: 0x120 & 0x11F is 0x100, so it passes,
// while 0x60 & 0x11F is 0, so it does not. LOG_Close is 0 and can share no bit.
INSTANTIATE_TEST_SUITE_P(Levels, TheLoadTimeMask,
                         ::testing::Values(MaskCase{LOG_Close, false}, MaskCase{LOG_Fatal, true},
                                           MaskCase{LOG_Debug, true}, MaskCase{LOG_Step, true},
                                           MaskCase{LOG_Test, false}, MaskCase{LOG_Devp, false},
                                           MaskCase{LOG_Unknown, false}, MaskCase{0x3, true},
                                           MaskCase{0x60, false}, MaskCase{0x20 | 0x100, true},
                                           MaskCase{LOG_All, true}));

TEST(TheMask, EnableThenDisableRestoresIt) {
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), 0x11F);
    DLK_EnableLogLevel(0x20, 1);
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), 0x13F);
    DLK_EnableLogLevel(0x20, 0);
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), 0x11F);
    // A positive value other than 1 sets bits too, so the mask is 0x13F again here. The next call
    // clears 0x28 from it, which leaves 0x117.
    DLK_EnableLogLevel(0x20, 7);
    DLK_EnableLogLevel(0x20 | 0x8, -1);  // negative clears like 0
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), 0x117);
    DLK_EnableLogLevel(LOG_All, 0);
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), 0);
    // With the gate open, the empty mask is the only thing left that can stop the call, even for
    // LOG_All.
    DLK_EnableLogOut();
    DLK_LOG(LOG_All, "nothing passes an empty mask\n");
    EXPECT_TRUE(takeQueued().empty());
}

// The lengths step over 100 and 256 by one byte each way, then go far beyond, up to 3 MiB. Each
// round empties the queue, so every length must yield exactly one record, neither cut nor split.
TEST(AFormattedMessage, IsQueuedWholeAtAnyLength) {
    DLK_EnableLogOut();
    for (std::size_t len : {99u, 100u, 101u, 255u, 256u, 257u, 5000u, 3u << 20}) {
        std::string text(len, 'x');
        // Replaces the last 'x', so the text with its newline is still len bytes.
        text.back() = '\n';
        DLK_LOG(LOG_Info, "%s", text.c_str());
        auto queued = takeQueued();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].text, text) << len;
    }
    // %05.1f pads 3.1 with zeros to five characters, %-3s pads "a" on the right to three, and 255
    // in hex is ff.
    DLK_LOG(LOG_Info, "[%s] - %s(%d):%05.1f|%-3s|%x\n", "f.cpp", "fn", 42, 3.14159, "a", 255);
    EXPECT_EQ(takeQueued().at(0).text, "[f.cpp] - fn(42):003.1|a  |ff\n");
    DLK_LOG(LOG_Info, "ab%cde\n", 0);  // the text ends at its first NUL
    EXPECT_EQ(takeQueued().at(0).text, "ab");
}

using GatedCall = void (*)(int, const char*, ...) noexcept;

// Holds the function as a pointer so that one test body can run against both variadic calls;
// bTagged is the only result in which they may differ.
struct GatedCase {
    const char* name;
    GatedCall call;
    int bTagged;
};
// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const GatedCase& c, std::ostream* os) { *os << c.name; }

class AGatedCall : public ::testing::TestWithParam<GatedCase> {};

// The fractions are all halves, exact in binary, so %.1f prints them without rounding. An argument
// lost or read out of place shows up as a changed number or a wrong final string.
TEST_P(AGatedCall, PassesEveryArgumentKindThroughItsGate) {
    DLK_EnableLogOut();
    // More integer arguments than registers, and doubles in vector registers
    // and on the stack.
    GetParam().call(LOG_Error,
                    "%d %d %d %d %d %d %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %s\n", 1, 2, 3,
                    4, 5, 6, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, "end");
    GetParam().call(LOG_Test, "masked %d\n", 1);  // 0x20 is not in the mask
    auto queued = takeQueued();
    ASSERT_EQ(queued.size(), 1u) << GetParam().name;
    EXPECT_EQ(queued[0].text, "1 2 3 4 5 6 0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 end\n");
    EXPECT_EQ(queued[0].bTagged, GetParam().bTagged);
    EXPECT_EQ(queued[0].level, LOG_Error);
}

// The last argument names each case after its function instead of an index. GoogleTest accepts
// only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Both, AGatedCall,
                         ::testing::Values(GatedCase{"DLK_LOG", DLK_LOG, 1},
                                           GatedCase{"DLK_LOG_UNTAG", DLK_LOG_UNTAG, 0}),
                         [](const auto& gated) { return std::string(gated.param.name); });

// Gate open and level in the mask, so only the handling of null can keep the queue empty.
TEST(ALoggingCall, WithNullTextQueuesNothing) {
    DLK_EnableLogOut();
    DLK_LogRawString(LOG_Error, nullptr);
    DLK_LogStrWithoutPrint(LOG_Error, nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    DLK_LOG(LOG_Error, nullptr);
    DLK_LOG_UNTAG(LOG_Error, nullptr);
#pragma GCC diagnostic pop
    EXPECT_TRUE(takeQueued().empty());
}

TEST(ARecord, KeepsTheLevelUnchangedAndTheTimeOfTheCall) {
    DLK_EnableLogOut();
    timeval before{};
    gettimeofday(&before, nullptr);
    DLK_LOG(0x3, "combined\n");
    // Takes the record itself, not the copy of its fields used elsewhere, so the test has to free
    // it. Only one call was made, so one item is all there is.
    dlk::log::LogItem* item = dlk::log::takeAll();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->level, 0x3);
    // Both times are turned into microseconds so that seconds and fraction compare as one number.
    EXPECT_GE(item->tv.tv_sec * 1000000L + item->tv.tv_usec,
              before.tv_sec * 1000000L + before.tv_usec);
    dlk::log::freeItem(item);
}

// --- the line and its console form -----------------------------------------

dlk::log::LogItem* makeItem(int level, int tagged, const std::string& text, time_t sec,
                            suseconds_t usec) {
    // The caller owns the item and must pass it to freeItem. string::copy writes no terminating
    // zero, so whatever marks the end of the text has to come from allocItem.
    dlk::log::LogItem* item = dlk::log::allocItem(text.size());
    text.copy(item->pText, text.size());
    item->level = level;
    item->bTagged = tagged;
    item->tv.tv_sec = sec;
    item->tv.tv_usec = usec;
    return item;
}

// One clock and one string serve all three lines. The time jumps back from summer to winter, so
// the cache must not keep the old hour or offset, and buildLine must replace the earlier text, not
// add to it.
TEST(ALine, CarriesLocalTimeMillisecondsAndLetter) {
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the new TZ before the first conversion; localtime_r need not
    // reread it.
    tzset();
    dlk::log::LocalTimeCache clock;
    std::string line;
    // 2026-07-01 10:00:05 UTC is 12:00:05 summer time in Berlin.
    auto* a = makeItem(LOG_Devp, 1, "summer\n", 1782900005, 999999);
    // 999999 microseconds must give .999: the fraction is cut, since rounding would give 1000.
    dlk::log::buildLine(line, *a, clock);
    EXPECT_EQ(line, "[2026-07-01 12:00:05.999] [V] summer\n");
    // 2026-01-02 03:04:05 UTC is 04:04:05 winter time.
    auto* b = makeItem(0x3, 1, "no newline", 1767323045, 7000);
    // 7000 microseconds are 7 ms, padded to .007. The combined level 0x3 has no letter, and no
    // newline is added to a text without one.
    dlk::log::buildLine(line, *b, clock);
    EXPECT_EQ(line, "[2026-01-02 04:04:05.007] [?] no newline");
    auto* c = makeItem(LOG_Error, 0, "as it stands", 1767323045, 0);
    // An untagged item gets no time and no letter, only its text.
    dlk::log::buildLine(line, *c, clock);
    EXPECT_EQ(line, "as it stands");
    for (auto* item : {a, b, c}) dlk::log::freeItem(item);
}

// expected is a std::string because some results end in a zero byte, which a comparison of C
// strings would miss.
struct ConsoleCase {
    int level;
    const char* line;
    std::string expected;
};

class TheConsoleForm : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(TheConsoleForm, PutsTheResetBeforeTheNewlineOrAZeroByte) {
    std::string out;
    dlk::log::appendConsole(out, GetParam().line, GetParam().level);
    EXPECT_EQ(out, GetParam().expected);
}

const std::string kRed = "\x1b[31;48m\x1b[1m";
const std::string kYellow = "\x1b[33;48m\x1b[1m";
const std::string kBlue = "\x1b[34;48m\x1b[1m";
const std::string kGreen = "\x1b[32;48m\x1b[1m";
const std::string kReset = "\x1b[0m";
// Built by count: a literal "\0" converted to a string would come out empty.
const std::string kZero(1, '\0');

// Only the final newline moves behind the reset: "a\nb\n" keeps its inner one. 0x81 comes out red
// although LOG_Devp alone is green, so the LOG_Fatal bit wins in a combination. Levels without a
// colour pass unchanged, and "i" gets neither a reset nor a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Levels, TheConsoleForm,
    ::testing::Values(ConsoleCase{LOG_Warn, "w\n", kYellow + "w" + kReset + "\n"},
                      ConsoleCase{LOG_Warn, "w", kYellow + "w" + kReset + kZero},
                      ConsoleCase{LOG_Warn, "", kYellow + kReset + kZero},
                      ConsoleCase{LOG_Fatal, "f\n", kRed + "f" + kReset + "\n"},
                      ConsoleCase{LOG_Error, "a\nb\n", kRed + "a\nb" + kReset + "\n"},
                      ConsoleCase{LOG_Unknown, "u\n", kYellow + "u" + kReset + "\n"},
                      ConsoleCase{LOG_Test, "t\n", kBlue + "t" + kReset + "\n"},
                      ConsoleCase{LOG_Call, "c\n", kBlue + "c" + kReset + "\n"},
                      ConsoleCase{LOG_Devp, "v\n", kGreen + "v" + kReset + "\n"},
                      ConsoleCase{0x81, "r\n", kRed + "r" + kReset + "\n"},
                      ConsoleCase{LOG_All, "all\n", kRed + "all" + kReset + "\n"},
                      ConsoleCase{LOG_Debug, "d\n", "d\n"}, ConsoleCase{LOG_Info, "i", "i"},
                      ConsoleCase{LOG_Step, "s\n", "s\n"}, ConsoleCase{0x400, "x\n", "x\n"}));

}  // namespace
