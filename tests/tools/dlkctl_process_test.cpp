// dlkctl as a user runs it: the real binary against a private bus, with
// raw D-Bus peers and UDP senders of the test's own.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dbus/dbus.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/dlkctl_fixtures.h"

namespace dlk::test {
namespace {

// Every command has its help, a line in the tool's help, an entry in the
// manual page and a row in doc/tools.md.
TEST(Dlkctl, HasHelpOnEveryCommand) {
    Dir dir;
    Result top = run({kDlkctl, "--help"}, dir.path);
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("commands:"), std::string::npos);
    std::string manual = readFile(DLK_SOURCE_DIR "/tools/dlkctl/dlkctl.1");
    std::string doc = readFile(DLK_SOURCE_DIR "/doc/tools.md");
    for (std::string cmd : {"modules", "wait", "send", "broadcast", "call", "listen", "monitor",
                            "logcat", "loglevel", "logudp", "download"}) {
        Result r = run({kDlkctl, cmd, "--help"}, dir.path);
        EXPECT_EQ(r.status, 0) << cmd;
        // A search backwards from position 0 can match only at index 0, so this is a "starts with"
        // test: usage text further down the output gives npos and fails.
        EXPECT_EQ(r.out.rfind("usage: dlkctl " + cmd, 0), 0u) << r.out;
        // The newline and two spaces before the name and the space after it tie the match to a row
        // of the command list; "\n  send " is not found by a sentence that mentions send.
        EXPECT_NE(top.out.find("\n  " + cmd + " "), std::string::npos) << cmd;
        // The manual page may set a command in either of two ways: .BR with more text after the
        // name, or .B with the name alone on its line.
        bool inManual = manual.find("\n.BR " + cmd + " ") != std::string::npos ||
                        manual.find("\n.B " + cmd + "\n") != std::string::npos;
        EXPECT_TRUE(inManual) << cmd;
        // The backtick is left open on purpose, so a table row may go on with arguments after the
        // command's name.
        EXPECT_NE(doc.find("| `" + cmd), std::string::npos) << cmd;
    }
    // No command at all counts as a wrong command line, with the same status 2 as the refusals in
    // the table below.
    Result bare = run({kDlkctl}, dir.path);
    EXPECT_EQ(bare.status, 2);
}

// A wrong command line or a failure ends with a non-zero status and exactly
// one line on stderr that says why.
struct BadCase {
    // The words after the program name; the loop puts kDlkctl in front of them.
    std::vector<std::string> args;
    // 2 when the command line itself is refused, 1 when a well-formed line fails while being
    // carried out, such as an unreadable @file or a bus that cannot be reached.
    int status;
    // Part of the expected stderr line, not the whole of it. A plain pointer is enough because the
    // table fills it with string literals; a text built at run time would need a std::string.
    const char* reason;
};

// No bus is available to these runs, so a case with status 2 also shows that the argument was
// judged before the bus was needed. A new case that expects 2 must be refused from its words
// alone.
TEST(Dlkctl, ExplainsEveryRefusalInOneLine) {
    Dir dir;
    // Some limits by number: 4294967296 is 2^32, one more than 32 bits hold; 24 ports from 65530
    // end at 65530 + 23 = 65553, past 65535; 31536000 seconds are 365 * 86400; 1e400 is beyond the
    // range of a double. The table is local because two cases need the path of this test's own
    // directory.
    const BadCase cases[] = {
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"send", "plaer", "1"}, 2, "did you mean 'player'?"},
        {{"send", "player", "0x1g"}, 2, "command '0x1g' is not a number"},
        {{"send", "player", "4294967296"}, 2, "does not fit in 32 bits"},
        {{"send", "player"}, 2, "needs DEST and CMD"},
        {{"send", "99", "1"}, 2, "out of range"},
        {{"broadcast", "player,,alarm", "1"}, 2, "empty module name"},
        {{"broadcast", "all,player", "1"}, 2, "'all' already names every module"},
        {{"logcat", "--modules", "25"}, 2, "between 1 and 24"},
        {{"logcat", "--bind", "localhost"}, 2, "is not an IPv4 address"},
        {{"logcat", "--port", "65530"}, 2, "ports 65530-65553 go past 65535"},
        {{"monitor", "--count"}, 2, "needs a value"},
        {{"listen", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"download", "not-a-url"}, 2, "is not a URL"},
        {{"download", "ftp://127.0.0.1/x"},
         2,
         "the scheme 'ftp://' of ftp://127.0.0.1/x is refused: only http:// and https:// URLs"},
        {{"send", "player", "1", "@" + dir.path + "/missing.json"}, 1, "cannot read"},
        {{"broadcast", "all", "1", "@" + dir.path}, 1, "is a directory"},
        {{"send", "--as", "alarn", "player", "1"}, 2, "unknown module 'alarn' (did you mean"},
        {{"listen", "--as", "99"}, 2, "module id 99 is out of range"},
        {{"modules"}, 1, "cannot reach the session bus (DBUS_SESSION_BUS_ADDRESS is not set)"},
        {{"send", "player", "1", "hi"}, 1, "cannot reach the session bus"},
        {{"call", "player", "1"}, 2, "call needs --reply CMD"},
        {{"call", "player", "1", "--reply", "2", "--timeout", "0"}, 2, "seconds above 0"},
        {{"call", "player", "1", "--reply", "2", "--timeout", "soon"}, 2, "seconds above 0"},
        {{"call", "player", "1", "--reply", "2", "--timeout", "1e9"},
         2,
         "out of range: the time-out is above 0 and at most 31536000 seconds (365 days)"},
        {{"wait"}, 2, "wait needs at least one MODULE"},
        {{"wait", "plaer"}, 2, "did you mean 'player'?"},
        {{"wait", "player", "--timeout", "1e400"}, 2, "at most 31536000 seconds"},
        {{"wait", "player"}, 1, "cannot reach the session bus"},
        {{"call", "player", "1", "--reply", "0xF300"}, 2, "never reaches module code"},
        {{"call", "--as", "player", "player", "1", "--reply", "2"}, 2, "as itself"},
        {{"call", "player", "1", "--reply", "2"}, 1, "cannot reach the session bus"},
        {{"loglevel", "player", "+Bogus"}, 2, "unknown level 'Bogus'"},
        {{"loglevel", "player", "-0"}, 2, "names no level"},
        {{"loglevel", "player", "-Debug,,Info"}, 2, "has an empty name"},
        {{"loglevel", "player", "Debug"}, 2, "is not +LEVELS, -LEVELS or reset"},
        {{"loglevel", "all"}, 2, "needs MODULE (or all) and +LEVELS"},
        {{"logudp", "player", "127.0.0.1"}, 2, "is not HOST:BASEPORT"},
        {{"logudp", "all", "127.0.0.1:65530"}, 2, "base port 65530 + 23 goes past 65535"},
        {{"logudp", "player", "0.0.0.0:10000"}, 2, "0.0.0.0 is no collector address"},
        {{"logudp", "player", "127.0.0.1:70000"}, 2, "is above 65535"},
    };
    for (const BadCase& c : cases) {
        std::vector<std::string> argv{kDlkctl};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The modules case expects to hear that DBUS_SESSION_BUS_ADDRESS is not set, so the
        // variable must be missing from the child even when the shell that started the tests has
        // one.
        Result r = run(argv, dir.path, {}, {"DBUS_SESSION_BUS_ADDRESS"});
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Exactly one line: a usage text or a second message printed after the reason would fail
        // here, although the search above would still succeed.
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("dlkctl: ", 0), 0u) << r.err;
    }
}

// Here the variable is set but leads nowhere, unlike the unset case in the table above: the
// message then has to quote the address that was tried.
TEST(Dlkctl, SaysWhichBusItCannotReach) {
    Dir dir;
    // Nothing creates this socket in the test's fresh directory, so connecting to it fails without
    // any daemon being involved.
    std::string address = "unix:path=" + dir.path + "/no-bus-here";
    Result r = run({kDlkctl, "monitor"}, dir.path, {{"DBUS_SESSION_BUS_ADDRESS", address}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot reach the session bus at " + address), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

TEST(Dlkctl, RefusesTextsTheBusCannotCarry) {
    Dir dir;
    // With a working bus, a refusal cannot come from a failed connection. Status 2 below therefore
    // means that the text was rejected as bad input.
    PrivateBus bus;
    std::string bad = dir.path + "/bad.txt";
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    // The length is given because string functions would stop at the NUL after "a". The text has
    // to come from a file, since a command-line argument ends at its first NUL.
    std::fwrite("a\0b", 1, 3, f);
    std::fclose(f);
    Result nul = run({kDlkctl, "send", "player", "1", "@" + bad}, dir.path,
                     {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    EXPECT_EQ(nul.status, 2);
    EXPECT_NE(nul.err.find("contains a NUL byte"), std::string::npos) << nul.err;
    // The bytes c, a and f are at 0 to 2. 0xE9 at byte 3 opens a three-byte UTF-8 sequence, but
    // the text ends there, hence the position in the expected message.
    Result utf = run({kDlkctl, "broadcast", "all", "1", "caf\xE9"}, dir.path,
                     {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    EXPECT_EQ(utf.status, 2);
    EXPECT_NE(utf.err.find("not valid UTF-8 (at byte 3)"), std::string::npos) << utf.err;
}

TEST_F(DlkctlWithBus, ModulesTellsWhoOwnsEachNameNow) {
    Peer call(bus.address(), "quorvia.dlk.call");
    Result r = run({kDlkctl, "--json", "modules"}, dir.path, env());
    ASSERT_EQ(r.status, 0) << r.err;
    Json j(r.out);
    // One row for each module, running or not, and the row's index is the module's id: row 2 is
    // call(2). The assertion guards the indexing below.
    ASSERT_EQ(cJSON_GetArraySize(j.root), 24);
    const cJSON* row2 = cJSON_GetArrayItem(j.root, 2);
    EXPECT_STREQ(cJSON_GetObjectItem(row2, "name")->valuestring, "call");
    EXPECT_STREQ(cJSON_GetObjectItem(row2, "busName")->valuestring, "quorvia.dlk.call");
    EXPECT_STREQ(cJSON_GetObjectItem(row2, "objectPath")->valuestring, "/quorvia/dlk/call");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(row2, "running")));
    EXPECT_EQ(cJSON_GetObjectItem(row2, "owner")->valuestring, call.unique());
    // The peer is a connection held by this very test process, so the pid reported for the name is
    // our own. cJSON keeps numbers as doubles, hence the cast.
    EXPECT_EQ(cJSON_GetObjectItem(row2, "pid")->valuedouble, static_cast<double>(getpid()));
    // The executable's whole file name, not the kernel's 15-character cut.
    // Under an emulator the kernel runs the emulator, and names it.
    const std::vector<std::string> emulator = dlk::testing::emulatorWords();
    // The name has 19 characters, so a cut at 15 would give "dlkctl_process_" and fail the
    // comparison. Renaming the test binary means changing this string too.
    const std::string self = emulator.empty()
                                 ? std::string("dlkctl_process_test")
                                 : std::filesystem::path(emulator[0]).filename().string();
    EXPECT_EQ(cJSON_GetObjectItem(row2, "process")->valuestring, self);
    // A module whose name nobody on this private bus owns: it is still listed, but not as running.
    const cJSON* row15 = cJSON_GetArrayItem(j.root, 15);
    EXPECT_STREQ(cJSON_GetObjectItem(row15, "name")->valuestring, "bluekcTest");
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(row15, "running")));

    Result text = run({kDlkctl, "modules"}, dir.path, env());
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("1 of 24 modules running"), std::string::npos) << text.out;
    // Colour sequences start with the escape byte 033; output that does not go to a terminal must
    // have none.
    EXPECT_EQ(text.out.find('\033'), std::string::npos) << "colour on a file";
}

// wait returns once every named module owns its name, at once when they all
// do already, and otherwise names the missing ones after its time-out.
TEST_F(DlkctlWithBus, WaitReturnsOnceEveryNamedModuleRuns) {
    Result none = run({kDlkctl, "wait", "player", "--timeout", "0.3"}, dir.path, env());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "dlkctl: timed out after 0.3 s waiting for player(4) to own its bus name\n");

    // Player is named twice, by name and by its id 4, and one owner satisfies both. The time-out
    // is long because this run must still be waiting while the shorter ones below come and go.
    Child waiting({kDlkctl, "wait", "player", "alarm", "4", "--timeout", "60"}, dir.path, "wait",
                  env());
    Peer alarm(bus.address(), "quorvia.dlk.alarm");
    // Alarm is present and player is not, so a run that names both still times out. It shows that
    // one owner out of two is not enough for the run waiting in the background either.
    Result partial = run({kDlkctl, "wait", "alarm", "player", "--timeout", "0.3"}, dir.path, env());
    EXPECT_EQ(partial.status, 1);
    EXPECT_NE(partial.err.find("waiting for player(4) to own its bus name"), std::string::npos)
        << partial.err;
    // This completes the set the background run waits for. Both peers stay alive to the end of the
    // test, as the later runs rely on their names.
    Peer player(bus.address(), "quorvia.dlk.player");
    EXPECT_EQ(waiting.wait(), 0) << waiting.err();
    EXPECT_EQ(waiting.err(), "");
    EXPECT_EQ(waiting.out(), "");

    // Already there: no waiting (a time-out reached would be status 1).
    Result there = run({kDlkctl, "wait", "quorvia.dlk.alarm", "player", "--timeout", "0.001"},
                       dir.path, env());
    // The full bus name works as a MODULE here, besides the short name and the id used above.
    EXPECT_EQ(there.status, 0) << there.err;
    // Only the missing ones are named.
    Result gone = run({kDlkctl, "wait", "call", "alarm", "--timeout", "0.2"}, dir.path, env());
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("waiting for call(2) to own"), std::string::npos) << gone.err;
}

TEST_F(DlkctlWithBus, MonitorDecodesBothFormsAndMarksWhatModulesWouldDrop) {
    Peer alarm(bus.address(), "quorvia.dlk.alarm");
    // This connection owns no module name, so the bus knows it just by its unique name.
    Peer forger(bus.address());
    Child mon({kDlkctl, "--json", "monitor", "--count", "6"}, dir.path, "monitor", env());
    // The monitor must be watching before the first message goes out: a missed one would leave it
    // short of its count of 6 and keep it from ending.
    ASSERT_TRUE(mon.waitFor("watching")) << mon.err();

    // Messages of different connections are not ordered on the bus: each
    // carries a text of its own to be found by.
    alarm.api("quorvia.dlk.player", "/quorvia/dlk/player", 1, 0x10, 0x1001, 7, "{\"a\":1}");
    // The message claims sender 1, which is alarm, but comes from a connection that does not own
    // alarm's name.
    forger.api("quorvia.dlk.player", "/quorvia/dlk/player", 1, 0x10, 0x1001, 6, "forged");
    // Player is module 4, so the right mask is 1 << 4 = 0x10. 0x30 sets bit 5 as well, which does
    // not fit a message addressed to player alone.
    alarm.api("quorvia.dlk.player", "/quorvia/dlk/player", 1, 0x30, 0x1001, 4, "mask");
    // The size field claims 0x200000 = 2097152 bytes while the text has four: the mark comes from
    // the declared size, not from the length of the text.
    alarm.api("quorvia.dlk.player", "/quorvia/dlk/player", 1, 0x10, 0x1001, 0x200000, "long");
    alarm.notify("/quorvia/dlk/alarm", 1, 0xFFFFFFFF, 0x0B07, "{\"connected\":0}");
    // The sixth message has no usable text, and the monitor reports it with an empty one; it is
    // looked up below under the key "".
    alarm.malformedNotify("/quorvia/dlk/alarm");
    ASSERT_EQ(mon.wait(), 0) << mon.err();

    // Maps each message's text to its raw output line, so that the checks do not depend on arrival
    // order. Two messages with the same text would overwrite each other.
    std::map<std::string, std::string> byText;
    for (const std::string& l : lines(mon.out())) {
        // The monitor also prints lines about modules joining and leaving; these carry no form and
        // are not messages.
        if (l.find("\"form\"") == std::string::npos) continue;
        Json j(l);
        byText[j["text"]->valuestring] = l;
    }
    // Must stop the test on a mismatch: operator[] below would quietly add an empty line for a
    // missing text.
    ASSERT_EQ(byText.size(), 6u) << mon.out();
    Json valid(byText["{\"a\":1}"]);
    EXPECT_STREQ(valid["form"]->valuestring, "unicast");
    EXPECT_STREQ(valid["sender"]->valuestring, "alarm");
    EXPECT_EQ(valid["senderUnique"]->valuestring, alarm.unique());
    EXPECT_STREQ(valid["destination"]->valuestring, "quorvia.dlk.player");
    EXPECT_EQ(valid["mask"]->valuedouble, 16);
    EXPECT_EQ(valid["cmd"]->valuedouble, 0x1001);
    EXPECT_EQ(valid["size"]->valuedouble, 7);
    EXPECT_EQ(cJSON_GetArraySize(valid["dropped"]), 0);

    // Gives the first reason a module would have to drop the message, or "" when there is none.
    // The reason is copied into a std::string because the parsed tree does not outlive the call.
    auto firstDrop = [](const std::string& line) {
        Json j(line);
        const cJSON* d = j["dropped"];
        return cJSON_GetArraySize(d) > 0 ? std::string(cJSON_GetArrayItem(d, 0)->valuestring) : "";
    };
    // The bus hands out unique names as connections are made, so the expected text is put together
    // at run time from the two peers.
    EXPECT_EQ(firstDrop(byText["forged"]), "failed sender check: " + forger.unique() +
                                               " is not the owner (" + alarm.unique() +
                                               ") of quorvia.dlk.alarm");
    EXPECT_NE(firstDrop(byText["mask"]).find("wrong mask"), std::string::npos) << byText["mask"];
    EXPECT_EQ(firstDrop(byText["long"]), "over-long");
    Json wifi(byText["{\"connected\":0}"]);
    EXPECT_STREQ(wifi["form"]->valuestring, "broadcast");
    EXPECT_STREQ(wifi["cmdName"]->valuestring, "Wi-Fi status");
    // A broadcast is sent here without a size argument; the value shown is the length of
    // {"connected":0}, 15 bytes.
    EXPECT_EQ(wifi["size"]->valuedouble, 15);
    EXPECT_EQ(cJSON_GetArraySize(wifi["dropped"]), 0);
    // A well-formed broadcast carries three unsigned integers and a string (uuus); this one
    // carried a lone string.
    EXPECT_EQ(firstDrop(byText[""]), "malformed: arguments 's', expected 'uuus'");
}

TEST_F(DlkctlWithBus, SendAndBroadcastReachAListeningModule) {
    Child listen({kDlkctl, "--json", "listen", "--as", "player", "--count", "2"}, dir.path,
                 "listen", env());
    // The sends must not start earlier: a unicast to a module that is not running fails with code
    // -13.
    ASSERT_TRUE(listen.waitFor("listening as player(4)")) << listen.err();

    std::string file = dir.path + "/msg.json";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("{\"song\":\"wake-up.mp3\",\"volume\":7}", f);
    std::fclose(f);
    Result sent =
        run({kDlkctl, "send", "--as", "alarm", "player", "0x1001", "@" + file}, dir.path, env());
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "send: code 0 (handed to the bus)\n");
    EXPECT_EQ(sent.err, "");
    // Id 1 is alarm again, so this run can take the name only because the send before gave it up
    // on ending. Controller is not running, and the broadcast still reports code 0.
    Result cast =
        run({kDlkctl, "--json", "broadcast", "--as", "1", "player,controller", "8194", "hi"},
            dir.path, env());
    EXPECT_EQ(cast.status, 0) << cast.err;
    EXPECT_EQ(cast.out, "{\"code\":0,\"meaning\":\"handed to the bus\"}\n");
    ASSERT_EQ(listen.wait(), 0) << listen.err();

    std::vector<std::string> got = lines(listen.out());
    ASSERT_EQ(got.size(), 2u) << listen.out();
    Json uni(got[0]);
    EXPECT_STREQ(uni["form"]->valuestring, "unicast");
    EXPECT_EQ(uni["senderId"]->valuedouble, 1);
    EXPECT_EQ(uni["mask"]->valuedouble, 16);
    EXPECT_EQ(uni["cmd"]->valuedouble, 0x1001);
    EXPECT_STREQ(uni["text"]->valuestring, "{\"song\":\"wake-up.mp3\",\"volume\":7}");
    // The file's text is 33 bytes long; fputs added neither a newline nor a terminator.
    EXPECT_EQ(uni["size"]->valuedouble, 33);
    Json bc(got[1]);
    EXPECT_STREQ(bc["form"]->valuestring, "broadcast");
    EXPECT_EQ(bc["cmd"]->valuedouble, 8194);
    EXPECT_EQ(bc["mask"]->valuedouble, 4294967295.0);  // the library shows broadcasts as "all"
    EXPECT_STREQ(bc["text"]->valuestring, "hi");
    // No log file of the library's start-up lands in the user's directory.
    EXPECT_EQ(std::system(("ls '" + dir.path + "' | grep -q '\\.log$'").c_str()) == 0, false);
}

// A dlkctl run takes its name on a connection of its own and hands it to the
// library's: the monitor shows that as one join, one hand-over and one
// leave, in text and in JSON.
TEST_F(DlkctlWithBus, MonitorShowsAHandOverBetweenConnectionsAsNoJoin) {
    // Without an owner of player's name the send below would fail instead of ending with status 0.
    Peer player(bus.address(), "quorvia.dlk.player");
    Child text({kDlkctl, "monitor"}, dir.path, "monitor-text", env());
    Child json({kDlkctl, "--json", "monitor"}, dir.path, "monitor-json", env());
    // Both monitors must be watching before the send, whose whole life, from join to leave, they
    // are to record.
    ASSERT_TRUE(text.waitFor("watching")) << text.err();
    ASSERT_TRUE(json.waitFor("watching")) << json.err();
    Result sent = run({kDlkctl, "send", "player", "0x1001", "hi"}, dir.path, env());
    ASSERT_EQ(sent.status, 0) << sent.err;
    // Leaving is the last of the three events, so once it is printed the join and the hand-over
    // are in the output too, and the monitors can be stopped.
    ASSERT_TRUE(text.waitFor("wifiDemo(23) left the bus", true)) << text.out();
    ASSERT_TRUE(json.waitFor("\"event\":\"left\",\"module\":\"wifiDemo\"", true)) << json.out();
    EXPECT_EQ(text.stop(SIGTERM), 0);
    EXPECT_EQ(json.stop(SIGTERM), 0);

    // Counts the lines that contain the needle, not its occurrences. The "from :" searched for
    // below fits any unique bus name, since those start with a colon.
    auto count = [](const std::string& out, const std::string& needle) {
        std::size_t n = 0;
        for (const std::string& l : lines(out)) n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    };
    EXPECT_EQ(count(text.out(), "wifiDemo(23) joined the bus"), 1u) << text.out();
    EXPECT_EQ(count(text.out(), "wifiDemo(23) handed over from :"), 1u) << text.out();
    EXPECT_EQ(count(text.out(), "wifiDemo(23) left the bus"), 1u) << text.out();
    std::map<std::string, int> events;
    std::string joinedOwner, handedFrom, handedTo;
    for (const std::string& l : lines(json.out())) {
        Json j(l);
        const cJSON* event = j["event"];
        const cJSON* module = j["module"];
        // cJSON_IsString is false for a null pointer, so a line without either key is skipped
        // before its valuestring is read. Events of other modules, such as player, are skipped as
        // well.
        if (!cJSON_IsString(event) || !cJSON_IsString(module) ||
            std::string(module->valuestring) != "wifiDemo") {
            continue;
        }
        ++events[event->valuestring];
        if (std::string(event->valuestring) == "joined") joinedOwner = j["owner"]->valuestring;
        if (std::string(event->valuestring) == "handover") {
            handedFrom = j["previousOwner"]->valuestring;
            handedTo = j["owner"]->valuestring;
        }
    }
    // Comparing the whole map also rules out an event of some further kind for wifiDemo, not just
    // a wrong count of these three.
    EXPECT_EQ(events, (std::map<std::string, int>{{"joined", 1}, {"handover", 1}, {"left", 1}}));
    // The chain must fit together: the connection that joined is the one handing over, and the new
    // owner is a different connection.
    EXPECT_EQ(handedFrom, joinedOwner);
    EXPECT_NE(handedTo, joinedOwner);
}

TEST_F(DlkctlWithBus, ListenAndMonitorEndCleanlyOnCtrlC) {
    Child listen({kDlkctl, "listen"}, dir.path, "listen", env());
    Child mon({kDlkctl, "monitor"}, dir.path, "monitor", env());
    // Without --as the first default identity is taken, which is free on this fresh bus.
    ASSERT_TRUE(listen.waitFor("listening as wifiDemo(23)")) << listen.err();
    ASSERT_TRUE(mon.waitFor("watching")) << mon.err();
    EXPECT_EQ(listen.stop(SIGINT), 0);
    EXPECT_NE(listen.err().find("0 messages"), std::string::npos) << listen.err();
    EXPECT_EQ(mon.stop(SIGTERM), 0);
    // Once the listener is gone its name is free again.
    Result r = run({kDlkctl, "--json", "modules"}, dir.path, env());
    EXPECT_NE(r.out.find("\"name\": \"wifiDemo\",\n    \"busName\": \"quorvia.dlk.wifiDemo\""),
              std::string::npos);
}

// Without --count the closing summary still counts what was printed.
TEST_F(DlkctlWithBus, ListenCountsTheMessagesItPrinted) {
    Child listen({kDlkctl, "--json", "listen", "--as", "player"}, dir.path, "listen", env());
    ASSERT_TRUE(listen.waitFor("listening as player(4)")) << listen.err();
    // After "--" a text may look like an option, a shared one included.
    for (const char* text : {"one", "--json"}) {
        Result sent = run({kDlkctl, "send", "player", "0x1001", "--", text}, dir.path, env());
        ASSERT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(sent.out, "send: code 0 (handed to the bus)\n");
    }
    // Wait until the second text has been printed before interrupting; a signal sent straight
    // after the send could arrive before the listener had shown it.
    ASSERT_TRUE(listen.waitFor("\"--json\"", true)) << listen.out();
    EXPECT_EQ(listen.stop(SIGINT), 0);
    EXPECT_EQ(lines(listen.out()).size(), 2u) << listen.out();
    EXPECT_NE(listen.err().find("dlkctl listen: 2 messages"), std::string::npos) << listen.err();
}

// The daemon going away ends listen and monitor with status 1 and a last
// line that says so.
TEST_F(DlkctlWithBus, ListenAndMonitorSayWhenTheBusGoesAway) {
    Child listen({kDlkctl, "listen"}, dir.path, "listen", env());
    Child mon({kDlkctl, "monitor"}, dir.path, "monitor", env());
    ASSERT_TRUE(listen.waitFor("listening as")) << listen.err();
    ASSERT_TRUE(mon.waitFor("watching")) << mon.err();
    // Both children have reported that they are connected, so they lose a working bus here rather
    // than fail to reach one.
    bus.stop();
    for (Child* c : {&listen, &mon}) {
        // No signal is sent: each child has to notice the loss and end by itself, or this wait
        // does not return.
        EXPECT_EQ(c->wait(), 1) << c->err();
        std::vector<std::string> err = lines(c->err());
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), "dlkctl: the bus went away") << c->err();
    }
}

TEST_F(DlkctlWithBus, SendingAsARunningModuleOrToNobodyIsExplained) {
    Peer alarm(bus.address(), "quorvia.dlk.alarm");
    // An identity asked for with --as is not replaced by a free default: the run fails and names
    // the owner.
    Result taken = run({kDlkctl, "send", "--as", "alarm", "player", "1"}, dir.path, env());
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("quorvia.dlk.alarm is already owned by " + alarm.unique()),
              std::string::npos)
        << taken.err;
    Result nobody = run({kDlkctl, "send", "player", "1", "x"}, dir.path, env());
    EXPECT_EQ(nobody.status, 1) << nobody.err;
    EXPECT_NE(nobody.err.find("send failed with code -13: the destination module is not running"),
              std::string::npos)
        << nobody.err;
    // A destination of 0 selects nobody. Unlike the unicast above, that is no failure: status 0,
    // with a remark on stderr.
    Result toNoOne = run({kDlkctl, "broadcast", "0", "1"}, dir.path, env());
    EXPECT_EQ(toNoOne.status, 0) << toNoOne.err;
    EXPECT_NE(toNoOne.err.find("reaches no module"), std::string::npos) << toNoOne.err;
}

}  // namespace
}  // namespace dlk::test

namespace dlk::test {
namespace {

// Runs a local HTTP server for each test, so that downloads need no outside network. The server is
// given the test's directory, and a file written there as blob.bin is fetched as /fast/blob.bin.
class DlkctlDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.waitFor("port ", true)) << server.err();
        // The output starts with "port " (5 characters) and then the number. atoi gives 0 when no
        // number follows, which the next assertion catches.
        port = std::atoi(server.out().c_str() + 5);
        ASSERT_GT(port, 0);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Must stay above server: members are built in order of declaration, and server takes its path
    // from here. In the reverse order of destruction the server goes first, while the directory
    // still exists.
    Dir dir;
    Child server{{"/usr/bin/python3", DLK_SOURCE_DIR "/tests/tools/slow_http.py", dir.path},
                 dir.path,
                 "http"};
    int port = 0;
};

TEST_F(DlkctlDownload, FetchesAFileAndSaysSo) {
    std::string blob(300000, '\0');
    // The pattern i * 7 modulo 256 runs through all 256 byte values, as 7 is odd, and then
    // repeats. NUL and newline bytes are thus among the data, and a transfer that treats it as
    // text would show.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
    std::FILE* f = std::fopen((dir.path + "/blob.bin").c_str(), "wb");
    std::fwrite(blob.data(), 1, blob.size(), f);
    std::fclose(f);
    Result r = run({kDlkctl, "download", url("/fast/blob.bin"), dir.path + "/got.bin"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.path + "/got.bin"), blob);
    EXPECT_NE(r.out.find("(status 0: success)"), std::string::npos) << r.out;

    // Without DEST the file lands in the working directory.
    Result here = run({kDlkctl, "--json", "download", url("/fast/blob.bin")}, dir.path);
    ASSERT_EQ(here.status, 0) << here.err;
    Json j(here.out);
    EXPECT_EQ(j["bytes"]->valuedouble, 300000);
    EXPECT_EQ(j["status"]->valuedouble, 0);
}

TEST_F(DlkctlDownload, ExplainsAFailureInWords) {
    // Nothing is expected to listen on port 1 of the local host, so the connection itself fails,
    // before any HTTP exchange.
    Result refused = run({kDlkctl, "download", "http://127.0.0.1:1/x", dir.path + "/x"}, dir.path);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("status -7: could not connect to the server"), std::string::npos)
        << refused.err;
    // Whatever the engine left at DEST is named, so that it does not pass
    // for a download.
    struct stat st {};
    bool left = stat((dir.path + "/x").c_str(), &st) == 0;
    // The check works both ways: the message must mention a leftover file when there is one, and
    // must not when there is none.
    EXPECT_EQ(refused.err.find(dir.path + "/x was left with ") != std::string::npos, left)
        << refused.err;
    EXPECT_EQ(lines(refused.err).size(), 1u) << refused.err;
    // An HTTP status outside 2xx is named, and a redirect's target with it.
    Result missing = run({kDlkctl, "download", url("/fast/missing"), dir.path + "/m"}, dir.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("status -22: the server answers HTTP 404 to a HEAD request"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(lines(missing.err).size(), 1u) << missing.err;
    Result moved = run({kDlkctl, "--json", "download", url("/moved"), dir.path + "/m"}, dir.path);
    EXPECT_EQ(moved.status, 1);
    EXPECT_NE(moved.err.find("status -22: the server answers HTTP 301 to a HEAD request, a "
                             "redirect to " +
                             url("/fast/blob.bin") +
                             ": redirects are not followed, download the final URL instead"),
              std::string::npos)
        << moved.err;
    // With --json the result object is printed to stdout even though the download failed; the
    // reason still goes to stderr.
    EXPECT_EQ(Json(moved.out)["httpStatus"]->valuedouble, 301) << moved.out;
    // A scheme in capitals is still http.
    Result upper = run({kDlkctl, "download", "HTTP://127.0.0.1:1/x", dir.path + "/u"}, dir.path);
    // Status -7 means that a connection was tried, so the scheme had been accepted. A refused
    // scheme, as in the ftp case further up, ends before that.
    EXPECT_NE(upper.err.find("status -7:"), std::string::npos) << upper.err;
    Result noDir =
        run({kDlkctl, "download", url("/fast/x"), dir.path + "/no/such/dir/x"}, dir.path);
    // The missing parent directories are not created; the failure is put down to the destination,
    // not to the server.
    EXPECT_EQ(noDir.status, 1);
    EXPECT_NE(noDir.err.find("cannot write into"), std::string::npos) << noDir.err;
    Result isDir = run({kDlkctl, "download", url("/fast/x"), dir.path}, dir.path);
    EXPECT_EQ(isDir.status, 1);
    EXPECT_NE(isDir.err.find("is a directory"), std::string::npos) << isDir.err;
}

TEST_F(DlkctlDownload, CancelsOnCtrlC) {
    std::string dest = dir.path + "/slow.bin";
    Child dl({kDlkctl, "download", url("/slow"), dest}, dir.path, "download");
    // Interrupt once data is arriving (into the part file beside DEST).
    auto arrived = [&] {
        std::size_t most = 0;
        if (DIR* d = opendir(dir.path.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("slow.bin.", 0) == 0) {
                    most = std::max(most, readFile(dir.path + "/" + name).size());
                }
            }
            closedir(d);
        }
        return most;
    };
    // Polls for about 30 seconds at most (3000 rounds of 10 ms) and stops early once 2000 bytes
    // are there. The assertion after the loop tells success from running out of rounds.
    for (int i = 0; i < 3000 && arrived() < 2000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(arrived(), 2000u);
    // 130 is 128 + 2, the usual shell status for SIGINT: a cut-off download is reported as
    // incomplete, whereas listen and monitor end with 0 on a signal.
    EXPECT_EQ(dl.stop(SIGINT), 130);
    EXPECT_NE(dl.err().find("download cancelled; " + dest +
                            " did not exist before and was not "
                            "created"),
              std::string::npos)
        << dl.err();
    // A cancel leaves no DEST and no partial file.
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_EQ(arrived(), 0u);
}

}  // namespace
}  // namespace dlk::test
