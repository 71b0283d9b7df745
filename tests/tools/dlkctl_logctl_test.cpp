// dlkctl loglevel and logudp change the log settings of running modules
// (probe modules) through the library's log-control message.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/tools/dlkctl_fixtures.h"

namespace dlk::test {
namespace {

// clang-format off
const std::pair<std::uint32_t, const char*> kLevelNames[] = {
    {0x1, "Fatal"}, {0x2, "Error"}, {0x4, "Warn"}, {0x8, "Debug"}, {0x10, "Info"},
    {0x20, "Test"}, {0x40, "Call"}, {0x80, "Devp"}, {0x100, "Step"}, {0x200, "Unknown"},
};
// clang-format on

class DlkctlLogControl : public DlkctlWithBus {
protected:
    // Asks the module to log "probe TAG LEVEL" at every level and returns
    // the mask of the levels that reached its console. The call returns
    // once the module has logged; the ungated "end" line follows the others
    // through the one output thread.
    std::uint32_t consoleMask(ProbeModule& m, const std::string& module, const std::string& tag) {
        // The tag is the text of the call, and the module puts it into each line it logs. Waiting
        // for the reply command keeps the next step from changing the mask while the module is
        // still logging.
        Result r =
            run({kDlkctl, "call", module, "0x7011", tag, "--reply", "0x7012"}, dir.path, env());
        // EXPECT and not ASSERT, since a gtest ASSERT can only be used in a function that returns
        // void.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(m.child().waitFor("probe " + tag + " end", true)) << m.out();
        // The file holds everything printed since the module started. Only a tag not used before
        // for this module keeps lines of earlier steps out of the mask.
        std::string out = m.out();
        std::uint32_t mask = 0;
        for (const auto& [bit, name] : kLevelNames) {
            std::string line = "probe " + tag + " " + name;
            // A coloured line ends with the reset sequence before its newline.
            if (out.find(line + "\n") != std::string::npos ||
                out.find(line + "\033") != std::string::npos) {
                mask |= bit;
            }
        }
        return mask;
    }
};

TEST_F(DlkctlLogControl, ChangesTheLevelMaskOfOneModuleOrOfAll) {
    // Both modules run throughout, so each step can also show that a change meant for one leaves
    // the other alone.
    ProbeModule player("player", dir.path, bus.address());
    ProbeModule alarm("alarm", dir.path, bus.address());
    // Start-up's mask: the configuration's 0x11F plus 0x1F.
    ASSERT_EQ(consoleMask(player, "player", "s0"), 0x11Fu);
    ASSERT_EQ(consoleMask(alarm, "alarm", "s0"), 0x11Fu);
    // Each step starts from the masks the one before it left, so their order matters. Player goes
    // 0x11F without 0x18 = 0x107, with 0xA0 = 0x1A7, reset to 0x083, and without 0x80 = 0x003.
    struct Step {
        std::vector<std::string> args;
        // The masks expected after the step. Adding All sends 0xffffffff, but the probe logs at
        // ten levels, so the most that can be seen is 0x3FF.
        std::uint32_t player, alarm;
        const char* said;
    };
    // clang-format off
    const Step steps[] = {
        {{"player", "-Debug,info"}, 0x107, 0x11F, "loglevel: player(4): remove 0x18 (Debug,Info): code 0"},
        {{"player", "+0xA0"},       0x1A7, 0x11F, "loglevel: player(4): add 0xa0 (Test,Devp): code 0"},
        {{"all", "reset"},          0x083, 0x083, "loglevel: all: reset to 0x83 (Fatal,Error,Devp): code 0"},
        {{"alarm", "+All"},         0x083, 0x3FF, "loglevel: alarm(1): add 0xffffffff (All): code 0"},
        {{"all", "-LOG_Devp"},      0x003, 0x37F, "loglevel: all: remove 0x80 (Devp): code 0"},
        {{"1", "-all"},             0x003, 0x000, "loglevel: alarm(1): remove 0xffffffff (All): code 0"},
    };
    // clang-format on
    int n = 1;
    for (const Step& s : steps) {
        std::vector<std::string> argv{kDlkctl, "loglevel"};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        Result r = run(argv, dir.path, env());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(s.said), std::string::npos) << r.out;
        // Counts from 1 because s0 was used for the masks at start-up.
        std::string tag = "s" + std::to_string(n++);
        EXPECT_EQ(consoleMask(player, "player", tag), s.player) << s.args[0] << " " << s.args[1];
        EXPECT_EQ(consoleMask(alarm, "alarm", tag), s.alarm) << s.args[0] << " " << s.args[1];
    }
}

TEST_F(DlkctlLogControl, SaysWhatItSentAsJsonAndWhenNobodyGetsIt) {
    ProbeModule player("player", dir.path, bus.address());
    Result r = run({kDlkctl, "--json", "loglevel", "player", "+Warn"}, dir.path, env());
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole line is compared, so the order of the keys is part of what scripts can rely on.
    // The value 4 is the mask of Warn, the same 0x4 that the change names.
    EXPECT_EQ(r.out,
              "{\"module\":\"player(4)\",\"change\":\"add 0x4 (Warn)\",\"message\":{\"type\":3,"
              "\"value\":4,\"param\":1},\"code\":0,\"meaning\":\"handed to the bus\"}\n");
    EXPECT_EQ(r.err, "");
    // A module that is not running: the library refuses the send.
    Result alarm = run({kDlkctl, "loglevel", "alarm", "reset"}, dir.path, env());
    EXPECT_EQ(alarm.status, 1);
    EXPECT_NE(alarm.err.find("dlkctl: loglevel to alarm(1) failed with code -13"),
              std::string::npos)
        << alarm.err;
    EXPECT_EQ(lines(alarm.err).size(), 1u) << alarm.err;
    // SIGKILL gives the module no chance to say goodbye; the bus frees its name when the
    // connection drops. Now nobody is left for "all".
    player.child().stop(SIGKILL);
    Result all = run({kDlkctl, "logudp", "all", "off"}, dir.path, env());
    // Unlike a single named module, "all" with nobody there is a success with a warning: there was
    // no particular receiver to miss.
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "dlkctl: warning: no module is running; nobody gets it\n");
}

// Collects what a logcat --json run printed, by module and text.
std::set<std::string> records(const std::string& out) {
    std::set<std::string> got;
    for (const std::string& l : lines(out)) {
        Json j(l);
        // The output may be read while logcat is still writing, so the last line can be cut short.
        // Such a line does not parse, root is null, and it is passed over until a later read finds
        // it whole.
        if (j.root == nullptr || j["module"] == nullptr || !cJSON_IsString(j["module"])) continue;
        got.insert(std::string(j["module"]->valuestring) + ": " + j["text"]->valuestring);
    }
    return got;
}

TEST_F(DlkctlLogControl, PointsUdpLogsAtACollectorAndTurnsThemOff) {
    ProbeModule player("player", dir.path, bus.address());
    ProbeModule alarm("alarm", dir.path, bus.address());
    Child cat({kDlkctl, "--json", "logcat", "--port", "0"}, dir.path, "logcat");
    ASSERT_TRUE(cat.waitFor("listening on 127.0.0.1 ports ")) << cat.err();
    std::string e = cat.err();
    int base = std::atoi(e.c_str() + e.find("ports ") + 6);
    ASSERT_GT(base, 0);
    // Makes the module log once at each level under the tag and returns after its reply. Whether
    // the lines reach logcat is checked later, since UDP brings them separately.
    auto probe = [&](const char* module, const std::string& tag) {
        Result r =
            run({kDlkctl, "call", module, "0x7011", tag, "--reply", "0x7012"}, dir.path, env());
        EXPECT_EQ(r.status, 0) << r.err;
    };

    std::string collector = "127.0.0.1:" + std::to_string(base);
    // Only running modules are listed. Each needs a port of its own, so "all" becomes one message
    // per module: alarm gets base + 1 and player base + 4.
    Result on = run({kDlkctl, "logudp", "all", collector}, dir.path, env());
    ASSERT_EQ(on.status, 0) << on.err;
    // Each module gets BASEPORT + its id; logcat names the module by port.
    EXPECT_EQ(on.out, "logudp: alarm(1): 127.0.0.1:" + std::to_string(base + 1) +
                          ": code 0 (handed to the bus)\n"
                          "logudp: player(4): 127.0.0.1:" +
                          std::to_string(base + 4) + ": code 0 (handed to the bus)\n");
    probe("player", "u1");
    probe("alarm", "u1");
    // The quote after "end" closes the JSON text. Either module can satisfy this wait, so the next
    // one looks for alarm by its id and by the pid of its process.
    ASSERT_TRUE(cat.waitFor("probe u1 end\"", true)) << cat.out();
    ASSERT_TRUE(cat.waitFor(
        "\"alarm\",\"moduleId\":1,\"pid\":" + std::to_string(alarm.child().pid()), true))
        << cat.out();

    // Only player is switched off. Alarm keeps sending and shows in the u2 round that logcat and
    // the path to it still work.
    Result off = run({kDlkctl, "logudp", "player", "off"}, dir.path, env());
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "logudp: player(4): off: code 0 (handed to the bus)\n");
    probe("player", "u2");
    probe("alarm", "u2");
    // Player is addressed by its id this time. Turning it on again also gives the u3 lines that
    // mark the end of what player sent.
    Result again = run({kDlkctl, "logudp", "4", collector}, dir.path, env());
    ASSERT_EQ(again.status, 0) << again.err;
    probe("player", "u3");
    // These are the last lines expected from each module. Once u3 from player is here, a u2 line
    // from it would have come earlier on the same port, so its absence below means it was not
    // sent. Each wait lasts up to about 30 seconds.
    for (const char* last : {"player: probe u3 end", "alarm: probe u2 end"}) {
        for (int i = 0; i < 3000 && records(cat.out()).count(last) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::set<std::string> got = records(cat.out());
    // Levels outside the mask never reach UDP either.
    for (const char* seen :
         {"player: probe u1 Error", "player: probe u1 Step", "alarm: probe u1 Info",
          "alarm: probe u2 Warn", "player: probe u3 Fatal", "player: probe u3 end"}) {
        EXPECT_EQ(got.count(seen), 1u) << seen << "\n" << cat.out();
    }
    for (const char* unseen :
         {"player: probe u1 Devp", "player: probe u2 Error", "player: probe u2 end"}) {
        EXPECT_EQ(got.count(unseen), 0u) << unseen << "\n" << cat.out();
    }
    // Logcat was started without --count, so it runs until it is interrupted.
    EXPECT_EQ(cat.stop(SIGINT), 0);
}

}  // namespace
}  // namespace dlk::test
