// The parsers and decoders of dlkctl, without a bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/cli.h"
#include "tools/dlkctl/log_datagram.h"
#include "tools/dlkctl/log_levels.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/module_session.h"
#include "tools/dlkctl/syslog_forward.h"

namespace dlk::tools {
namespace {

// Every spelling of a module must end at the same id: player is 4 by short name, by full bus name,
// in decimal and in hex. Callers may therefore compare ids without caring how the user typed the
// module.
TEST(DlkctlModuleName, ResolvesShortNamesBusNamesAndIds) {
    struct Case {
        const char* text;
        std::uint32_t id;
    } cases[] = {
        {"player", 4},
        {"quorvia.dlk.player", 4},
        {"4", 4},
        {"0x4", 4},
        {"controller", 0},
        {"0", 0},
        {"blukc", 14},
        {"bluekcTest", 15},
        {"KPLAYERTEST", 10},
        {"quorvia.dlk.wifiDemo", 23},
        {"23", 23},
        {"manufacture_controller", 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveModule(c.text).id, c.id) << c.text;
    }
}

// The wording of the error depends on the shape of the text. 24 and 0x1g begin with a digit, so
// they are reported as bad numbers, while other text, the empty string included, is an unknown
// module. A near miss such as plaer also gets a suggestion.
TEST(DlkctlModuleName, ThatIsNotInTheTableIsAUsageErrorWithAHint) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"plaer", "did you mean 'player'"},
        {"24", "out of range (0..23)"},
        {"quorvia.dlk.nothing", "unknown module"},
        {"0x1g", "is not a number"},
        {"", "unknown module"},
    };
    for (const Case& c : cases) {
        try {
            resolveModule(c.text);
            // Reached only when resolveModule() returns instead of throwing. The failure is
            // non-fatal, so the remaining cases still run.
            ADD_FAILURE() << c.text << " resolved";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(DlkctlNumber, AcceptsDecimalAndHexWithin32Bits) {
    EXPECT_EQ(parseU32("0", "x"), 0u);
    EXPECT_EQ(parseU32("4294967295", "x"), 0xFFFFFFFFu);
    EXPECT_EQ(parseU32("0xF300", "x"), 0xF300u);
    EXPECT_EQ(parseU32("0XffFFffFF", "x"), 0xFFFFFFFFu);
    // Rejected are empty text, signs, leading space, trailing characters, a bare 0x, and the first
    // value past 32 bits in both bases. An overflowing number must throw rather than wrap to 0.
    for (const char* bad :
         {"", "-1", "+1", "12a", "0x", "4294967296", "0x100000000", " 1", "1.5"}) {
        EXPECT_THROW(parseU32(bad, "command"), UsageError) << bad;
    }
}

// Bit n of a mask stands for module id n, so player (4) gives 1 << 4 = 0x10.
TEST(DlkctlMask, TakesNumbersAllAndListsOfModules) {
    EXPECT_EQ(parseMask("all"), 0xFFFFFFFFu);
    EXPECT_EQ(parseMask("0x30"), 0x30u);
    // A number on its own is the mask itself, not a module id: 16 means bit 4. Inside a list a
    // number is an id, as the next cases show.
    EXPECT_EQ(parseMask("16"), 16u);
    EXPECT_EQ(parseMask("player"), 0x10u);
    // Ids 4, 1 and 0 give 0x10 | 0x02 | 0x01 = 0x13.
    EXPECT_EQ(parseMask("player,alarm,0"), 0x13u);
    // Both items name module 23. Bits are combined with OR, so a duplicate changes nothing.
    EXPECT_EQ(parseMask("wifiDemo,23"), 1u << 23);
    EXPECT_THROW(parseMask("player,,alarm"), UsageError);
    EXPECT_THROW(parseMask("player,"), UsageError);
    EXPECT_THROW(parseMask(""), UsageError);
    EXPECT_THROW(parseMask("player,nobody"), UsageError);
    EXPECT_EQ(maskNames(0x13), "controller,alarm,player");
    EXPECT_EQ(maskNames(0xFFFFFFFFu), "all");
    EXPECT_EQ(maskNames(0), "none");
    // Bit 24 lies beyond the last module id, 23, so it is shown as a hex remainder instead of
    // being dropped from the output.
    EXPECT_EQ(maskNames(0x1000010u), "player,+0x1000000");
}

// A command without a name gives a null pointer, not an empty string, so callers have to check
// before printing it.
TEST(DlkctlLibraryCommand, IsNamedAndOthersAreNot) {
    EXPECT_STREQ(libraryCommandName(0x0903), "configuration");
    EXPECT_STREQ(libraryCommandName(0xF300), "log configuration");
    EXPECT_STREQ(libraryCommandName(0x0B07), "Wi-Fi status");
    EXPECT_STREQ(libraryCommandName(0xF101), "work-day table");
    EXPECT_EQ(libraryCommandName(0x0907), nullptr);
    EXPECT_EQ(libraryCommandName(0x1001), nullptr);
}

// Builds the wire form that decodeLogDatagram() reads: a 2-byte sequence number, four 4-byte
// fields in the order pid, seconds, microseconds, level, then the raw text with no length or
// terminator. The header is 2 + 4 * 4 = 18 bytes.
std::vector<unsigned char> datagram(std::uint16_t seq, std::uint32_t pid, std::uint32_t sec,
                                    std::uint32_t usec, std::uint32_t level,
                                    const std::string& text) {
    std::vector<unsigned char> d;
    d.push_back(static_cast<unsigned char>(seq >> 8));
    d.push_back(static_cast<unsigned char>(seq));
    for (std::uint32_t v : {pid, sec, usec, level}) {
        // Most significant byte first: 0x5F000001 becomes 5F 00 00 01. The shift has to be signed,
        // since the loop ends when it drops to -8.
        for (int shift = 24; shift >= 0; shift -= 8)
            d.push_back(static_cast<unsigned char>(v >> shift));
    }
    d.insert(d.end(), text.begin(), text.end());
    return d;
}

TEST(DlkctlLogDatagram, DecodesTheBigEndianHeaderAndTheText) {
    auto d = datagram(0xBEEF, 812, 0x5F000001, 999999, 0x80, "0123456789");
    // 18 header bytes plus 10 of text.
    ASSERT_EQ(d.size(), 28u);
    auto r = decodeLogDatagram(d.data(), d.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 0xBEEF);
    EXPECT_EQ(r->pid, 812u);
    EXPECT_EQ(r->seconds, 0x5F000001u);
    EXPECT_EQ(r->micros, 999999u);
    EXPECT_EQ(r->level, 0x80u);
    EXPECT_EQ(r->text, "0123456789");
    EXPECT_STREQ(levelLetter(r->level), "V");

    auto empty = datagram(1, 2, 3, 4, 2, "");
    // A bare header of exactly 18 bytes is a valid record with empty text; one byte less, below,
    // is refused.
    ASSERT_TRUE(decodeLogDatagram(empty.data(), empty.size()));
    EXPECT_FALSE(decodeLogDatagram(empty.data(), 17));
    EXPECT_FALSE(decodeLogDatagram(nullptr, 0));
}

// A letter belongs to one exact value, so the combination 0x81 shows as "?" although both its bits
// are known levels. It still gets the colour of 0x1, while level 0 gets none. All bits set is a
// value of its own, "A".
TEST(DlkctlLogLevel, HasTheConsoleLettersAndColours) {
    struct Case {
        std::uint32_t level;
        const char* letter;
        const char* colour;
    } cases[] = {
        {0x1, "F", "\033[31;48m\033[1m"},
        {0x2, "E", "\033[31;48m\033[1m"},
        {0x4, "W", "\033[33;48m\033[1m"},
        {0x8, "D", ""},
        {0x10, "I", ""},
        {0x20, "T", "\033[34;48m\033[1m"},
        {0x40, "C", "\033[34;48m\033[1m"},
        {0x80, "V", "\033[32;48m\033[1m"},
        {0x100, "S", ""},
        {0x200, "U", "\033[33;48m\033[1m"},
        {0xFFFFFFFF, "A", "\033[31;48m\033[1m"},
        {0x81, "?", "\033[31;48m\033[1m"},
        {0, "?", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(levelLetter(c.level), c.letter) << c.level;
        EXPECT_STREQ(levelColor(c.level), c.colour) << c.level;
    }
}

TEST(DlkctlSequenceTracker, CountsLostDatagramsPerSenderAcrossTheWrap) {
    SequenceTracker t;
    EXPECT_EQ(t.note(10004, 7, 65533), 0u);  // first one: nothing to compare with
    EXPECT_EQ(t.note(10004, 7, 65534), 0u);
    EXPECT_EQ(t.note(10004, 7, 1), 2u);  // 65535 and 0 lost over the wrap
    EXPECT_EQ(t.note(10004, 7, 0), 0u);  // late: not a loss, mark stays at 1
    // Shows that the late 0 did not move the mark back: counted from 0, this datagram would report
    // one loss.
    EXPECT_EQ(t.note(10004, 7, 2), 0u);
    EXPECT_EQ(t.note(10004, 8, 40), 0u);  // another pid (a restarted module) starts afresh
    EXPECT_EQ(t.note(10005, 7, 9), 0u);   // another port too
    // The mark for this port and pid survived the call for the other port: from 40 to 45, numbers
    // 41 to 44 are missing.
    EXPECT_EQ(t.note(10004, 8, 45), 4u);
}

// Valid text gives a false result; otherwise the result is the offset of the first byte of the bad
// sequence. For a sequence cut short that is its lead byte, not the end of the text.
TEST(DlkctlText, IsCheckedForUtf8) {
    EXPECT_FALSE(invalidUtf8At(""));
    // Covers sequences of two, three and four bytes between plain ASCII.
    EXPECT_FALSE(invalidUtf8At("{\"a\":\"gr\xC3\xBC\xC3\x9F\" \xE2\x82\xAC \xF0\x9F\x8E\xB5}"));
    EXPECT_EQ(invalidUtf8At("ab\xFF"), 2u);
    EXPECT_EQ(invalidUtf8At("a\xC3"), 1u);             // cut short
    EXPECT_EQ(invalidUtf8At("\xC0\xAF"), 0u);          // overlong '/'
    EXPECT_EQ(invalidUtf8At("x\xED\xA0\x80"), 1u);     // a surrogate
    EXPECT_EQ(invalidUtf8At("\xF4\x90\x80\x80"), 0u);  // above U+10FFFF
}

TEST(DlkctlShownText, NeverCarriesControlCharactersToTheTerminal) {
    // Newline and tab pass through because they only lay out text. Escape and DEL are written out
    // as hex, so logged text cannot drive the terminal.
    EXPECT_EQ(printableText("a\033[2Jb\nc\td\x7f", 100), "a\\x1b[2Jb\nc\td\\x7f");
    EXPECT_EQ(printableText("abcdef", 3), "abc ... (3 more bytes)");
    // The explicit length keeps the zero byte in the string; built from the literal alone, it
    // would end after "a".
    EXPECT_EQ(printableText(std::string("a\0b", 3), 10), "a\\x00b");
}

// Objects are spread over lines with two spaces per level, while this array of numbers stays on
// one line.
TEST(DlkctlShownText, IsPrettyPrintedWhenItIsJson) {
    auto p = prettyJson("{\"a\":[1,2],\"b\":{\"c\":\"d\"}}");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "{\n  \"a\": [1, 2],\n  \"b\": {\n    \"c\": \"d\"\n  }\n}");
    EXPECT_FALSE(prettyJson("hello"));
    EXPECT_FALSE(prettyJson("{broken"));
    // A lone number is valid JSON but has no structure to lay out, so it is refused just like text
    // that does not parse.
    EXPECT_FALSE(prettyJson("42"));
}

// What a receiving module would drop, for messages seen on the bus.
struct DropCase {
    // Becomes the suffix of the test name, so it must be unique and made of letters and digits.
    const char* name;
    bool broadcast;
    std::uint32_t src, mask, cmd, size;
    const char* destination;
    // Unique bus name of the connection that sent the message, checked against the owner recorded
    // for src.
    const char* sender;
    std::vector<std::string> expected;  // substrings, in order
};

// Has to stay in the namespace of DropCase, where GoogleTest finds it by argument lookup;
// otherwise failures print the struct as raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DlkctlMonitoredMessage : public ::testing::TestWithParam<DropCase> {};

TEST_P(DlkctlMonitoredMessage, IsMarkedWithWhatAReceiverWouldDrop) {
    const DropCase& c = GetParam();
    // Maps a module id to the unique name that owns its bus name. Ids left out, such as 2, count
    // as not running.
    OwnerTable owners;
    owners[1] = ":1.7";  // alarm runs
    owners[4] = ":1.9";  // player runs
    MessageView v;
    v.broadcast = c.broadcast;
    v.src = c.src;
    v.mask = c.mask;
    v.cmd = c.cmd;
    v.size = c.size;
    // Always one byte, whatever the case declares in size, so the over-long verdict must come from
    // the declared size.
    v.text = "x";
    v.destination = c.destination;
    v.senderUnique = c.sender;
    classifyDrops(v, owners);
    // The exact count makes an unexpected extra reason fail too. It must be an ASSERT, because the
    // loop below indexes drops by the length of expected.
    ASSERT_EQ(v.drops.size(), c.expected.size()) << ::testing::PrintToString(v.drops);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_NE(v.drops[i].find(c.expected[i]), std::string::npos) << v.drops[i];
    }
}

// Most cases change one thing in the valid message from alarm (1, owner :1.7) to player (mask
// 0x10), so a single reason is expected. The size limit is pinned from both sides: 0x1FFFFF passes
// and 0x200000 does not. A broadcast whose mask holds only the sender's own bit, 0x2 for alarm,
// reaches nobody, just as mask 0 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, DlkctlMonitoredMessage,
    ::testing::Values(
        DropCase{"Valid", false, 1, 0x10, 0x1001, 1, "quorvia.dlk.player", ":1.7", {}},
        DropCase{"ForgedSender",
                 false,
                 1,
                 0x10,
                 0x1001,
                 1,
                 "quorvia.dlk.player",
                 ":1.8",
                 {"failed sender check: :1.8 is not the owner (:1.7)"}},
        DropCase{"ClaimsAModuleNobodyRuns",
                 false,
                 2,
                 0x10,
                 0x1001,
                 1,
                 "quorvia.dlk.player",
                 ":1.8",
                 {"quorvia.dlk.call has no owner"}},
        DropCase{
            "ClaimsAnIdOutsideTheTable", true, 40, 0xFFFFFFFF, 7, 1, "", ":1.8", {"no module 40"}},
        DropCase{"ExtraMaskBits",
                 false,
                 1,
                 0x30,
                 0x1001,
                 1,
                 "quorvia.dlk.player",
                 ":1.7",
                 {"wrong mask: player takes only 0x00000010"}},
        DropCase{"UnknownDestination",
                 false,
                 1,
                 0x10,
                 0x1001,
                 1,
                 "quorvia.dlk.nobody",
                 ":1.7",
                 {"unknown destination"}},
        DropCase{"DeclaredTooLong",
                 false,
                 1,
                 0x10,
                 0x1001,
                 0x200000,
                 "quorvia.dlk.player",
                 ":1.7",
                 {"over-long"}},
        DropCase{
            "ExactlyTheLimit", false, 1, 0x10, 0x1001, 0x1FFFFF, "quorvia.dlk.player", ":1.7", {}},
        DropCase{
            "ToItself", false, 1, 0x2, 0x1001, 1, "quorvia.dlk.alarm", ":1.7", {"sent to itself"}},
        DropCase{"CommandZero", true, 1, 0xFFFFFFFF, 0, 1, "", ":1.7", {"command 0"}},
        DropCase{"BroadcastToNobody", true, 1, 0, 0x2001, 1, "", ":1.7", {"reaches no module"}},
        DropCase{
            "BroadcastOnlyToItself", true, 1, 0x2, 0x2001, 1, "", ":1.7", {"reaches no module"}},
        DropCase{"WorkDayTableNotFromTheController",
                 false,
                 1,
                 0x10,
                 0xF101,
                 1,
                 "quorvia.dlk.player",
                 ":1.7",
                 {"not from the controller"}}),
    [](const ::testing::TestParamInfo<DropCase>& p) { return std::string(p.param.name); });

// The size printed is the declared one, 8 here, although the text has 7 characters.
TEST(DlkctlMessageView, PrintsOneHeaderLineAndTheIndentedText) {
    MessageView v;
    v.time = "12:00:00.000";
    v.src = 1;
    v.mask = 0x10;
    v.cmd = 0xF300;
    v.size = 8;
    v.text = "{\"a\":1}";
    v.destination = "quorvia.dlk.player";
    Common c;
    EXPECT_EQ(formatMessage(v, c),
              "12:00:00.000  alarm(1) -> player(4)  unicast  mask 0x00000010  cmd 0xf300 (log "
              "configuration)  size 8\n    {\n      \"a\": 1\n    }\n");
    c.json = true;
    std::string j = formatMessage(v, c);
    EXPECT_NE(j.find("\"form\":\"unicast\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"cmdName\":\"log configuration\""), std::string::npos) << j;
    // The first newline is also the last character, so each message is one line that other tools
    // can read line by line.
    EXPECT_EQ(j.find('\n'), j.size() - 1);
}

// An option's value may follow as the next argument or after "=". Whatever comes after "--" is
// positional even with a leading dash, and alarm is missing from the positionals because --as took
// it.
TEST(DlkctlArguments, TakeOptionsAnywhereAndRejectUnknownOnes) {
    Args a({"player", "--as", "alarm", "0x10", "--count=3", "--", "-text"});
    EXPECT_EQ(a.value("--as"), "alarm");
    EXPECT_EQ(a.value("--count"), "3");
    EXPECT_FALSE(a.flag("--json"));
    EXPECT_EQ(a.positionals("send"), (std::vector<std::string>{"player", "0x10", "-text"}));
    Args b({"player", "--bogus"});
    // Args is built outside the check, so the unknown option is shown to be reported by
    // positionals() and not by the constructor.
    EXPECT_THROW(b.positionals("send"), UsageError);
    Args c({"--as"});
    EXPECT_THROW(c.value("--as"), UsageError);
}

// Names ignore case and may carry the LOG_ prefix. Lists are combined with OR: Fatal, Step and
// Unknown give 0x1 | 0x100 | 0x200 = 0x301. A lone number is the mask itself, so 24 equals 0x18.
TEST(DlkctlLevels, ReadNamesAndMasksAsTheLibraryNamesThem) {
    struct Case {
        const char* text;
        std::uint32_t mask;
    };
    // clang-format off
    const Case cases[] = {
        {"Error", 0x2}, {"error,WARN", 0x6}, {"LOG_Devp", 0x80}, {"0x18", 0x18}, {"24", 0x18},
        {"all", 0xFFFFFFFF}, {"Fatal,Step,Unknown", 0x301}, {"test,call", 0x60},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(parseLevels(c.text, "LEVELS"), c.mask) << c.text;
    // Abbreviations and the one-letter console codes are not accepted as names, and an empty list
    // item is an error at either end.
    for (const char* bad : {"", "Err", "Error,", ",Error", "0x1g", "D"}) {
        EXPECT_THROW(parseLevels(bad, "LEVELS"), UsageError) << bad;
    }
    EXPECT_EQ(levelNames(0x83), "Fatal,Error,Devp");
    EXPECT_EQ(levelNames(0xFFFFFFFF), "All");
    EXPECT_EQ(levelNames(0), "none");
    EXPECT_EQ(levelNames(0x402), "Error,+0x400");
    // The first pair shares bit 0x2 and passes; 0x80 and 0x7F have no bit in common.
    EXPECT_TRUE(levelPasses(0x3, 0x2));
    EXPECT_FALSE(levelPasses(0x80, 0x7F));
}

// A lower severity number is more severe. For 0x018 the bits map to 7 and 6 and the result is 6,
// so it is the severity that decides, not the lowest bit. No bits, or only unknown ones, give 5.
TEST(DlkctlSyslog, MapsEveryLevelToASeverityTheMostSevereBitDeciding) {
    // clang-format off
    const std::pair<std::uint32_t, int> cases[] = {
        {0x001, 2}, {0x002, 3}, {0x004, 4}, {0x008, 7}, {0x010, 6}, {0x020, 7}, {0x040, 7},
        {0x080, 7}, {0x100, 6}, {0x200, 5}, {0x000, 5}, {0x400, 5}, {0x081, 2}, {0x018, 6},
        {0xFFFFFFFF, 2},
    };
    // clang-format on
    for (const auto& [level, severity] : cases) {
        EXPECT_EQ(syslogSeverity(level), severity) << std::hex << level;
    }
    EXPECT_EQ(parseFacility("user"), 1);
    EXPECT_EQ(parseFacility("local0"), 16);
    EXPECT_EQ(parseFacility("local7"), 23);
    EXPECT_EQ(parseFacility("3"), 3);
    EXPECT_THROW(parseFacility("24"), UsageError);
    // Unlike level names, facility names are case-sensitive.
    EXPECT_THROW(parseFacility("USER"), UsageError);
}

TEST(DlkctlSyslog, FormatsOneRfc5424MessagePerRecord) {
    LogDatagram d;
    d.pid = 812;
    d.seconds = 1797807678;  // 2026-12-20T23:01:18Z
    d.micros = 7;
    d.level = 0x2;
    d.text = "[x.cpp] - f(1):disk full\n";
    // The number in angle brackets is facility * 8 + severity: 1 * 8 + 3 = 11. Microseconds are
    // padded to six digits, so 7 becomes .000007, and the trailing newline is removed.
    EXPECT_EQ(formatSyslog(d, 1, "10.0.0.7", "player"),
              "<11>1 2026-12-20T23:01:18.000007Z 10.0.0.7 player 812 Error - "
              "[x.cpp] - f(1):disk full");
    // Fatal and Warn together: the severity is 2, giving 16 * 8 + 2 = 130, but no single level
    // name fits, so that field is "-". The empty host becomes "-" as well. Only trailing newlines
    // are cut; the inner one stays.
    d.level = 0x5;
    d.text = "two\nlines\n\n";
    d.micros = 1000000;  // not a valid fraction: left out
    EXPECT_EQ(formatSyslog(d, 16, "", "alarm"),
              "<130>1 2026-12-20T23:01:18Z - alarm 812 - - two\nlines");
    // Nothing is left after trimming, so the line ends at the last "-" without a trailing space.
    d.text = "\n";
    EXPECT_EQ(formatSyslog(d, 1, "h", "a"), "<10>1 2026-12-20T23:01:18Z h a 812 - -");
}

}  // namespace
}  // namespace dlk::tools
