// dlkctl call against the probe module, and the default identities of
// several dlkctl runs at once, on a private bus.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/dlkctl_fixtures.h"

namespace dlk::test {
namespace {

class DlkctlCall : public DlkctlWithBus {
protected:
    Result call(std::vector<std::string> args) {
        args.insert(args.begin(), {kDlkctl, "call"});
        return run(args, dir.path, env());
    }
};

// The reply comes out byte for byte: no escaping of control characters, no
// cut after 4 KiB, no pretty-printing of JSON, one newline added.
TEST_F(DlkctlCall, PrintsTheReplyTextExactlyAsItCame) {
    ProbeModule player("player", dir.path, bus.address());
    std::string text = "{\"tab\":\"\t\",\"esc\":\"\x1b[31m\",\"list\":[1,\n2],\"pad\":\"";
    text += std::string(6000, 'x') + "\"}";
    std::string file = dir.path + "/request.json";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    Result r = call({"player", "0x7001", "@" + file, "--reply", "0x7002"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(DlkctlCall, TakesOnlyTheReplyCommandFromTheDestination) {
    ProbeModule player("player", dir.path, bus.address());
    ProbeModule alarm("alarm", dir.path, bus.address());
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // clang-format off
    const Case cases[] = {
        // 0x7003 comes first from the player: not the reply command.
        {{"player", "0x7001", "hello", "--reply", "0x7002"}, "hello\n"},
        // The reply as a broadcast.
        {{"player", "0x7005", "to everyone", "--reply", "0x7002"}, "to everyone\n"},
        // The alarm module sends 0x7002 first: a reply, but not from DEST.
        {{"--as", "wifiDemo", "player", "0x7021", "quorvia.dlk.alarm quorvia.dlk.wifiDemo",
          "--reply", "0x7002"}, "relayed by player\n"},
        // The empty text.
        {{"player", "0x7001", "--reply", "0x7002"}, "\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Result r = call(c.args);
        EXPECT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[2];
    }
}

TEST_F(DlkctlCall, GivesTheWholeReplyAsJson) {
    ProbeModule player("player", dir.path, bus.address());
    Result r = run({kDlkctl, "--json", "call", "--as", "btdemo", "player", "0x7001", "{\"a\": 1}",
                    "--reply", "0x7002"},
                   dir.path, env());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    Json j(r.out);
    EXPECT_STREQ(j["form"]->valuestring, "unicast");
    EXPECT_STREQ(j["sender"]->valuestring, "player");
    EXPECT_EQ(j["senderId"]->valuedouble, 4);
    EXPECT_STREQ(j["destination"]->valuestring, "quorvia.dlk.btdemo");
    EXPECT_EQ(j["mask"]->valuedouble, 1 << 17);
    EXPECT_EQ(j["cmd"]->valuedouble, 0x7002);
    EXPECT_STREQ(j["text"]->valuestring, "{\"a\": 1}");
}

TEST_F(DlkctlCall, EndsWithOneLineWhenNoReplyCanCome) {
    ProbeModule player("player", dir.path, bus.address());
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // clang-format off
    const Case cases[] = {
        {{"player", "0x7041", "--reply", "0x7002", "--timeout", "0.3"},
         "dlkctl: no reply 0x7002 from player(4) within 0.3 s\n"},
        {{"player", "0x7001", "x", "--reply", "0x7777", "--timeout", "1"},
         "dlkctl: no reply 0x7777 from player(4) within 1 s\n"},
        {{"alarm", "0x7001", "--reply", "0x7002"},
         "dlkctl: alarm(1) is not running (nobody owns quorvia.dlk.alarm): no reply can come\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Result r = call(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.reason);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(DlkctlCall, EndsOnCtrlCWhileWaiting) {
    ProbeModule player("player", dir.path, bus.address());
    Child c({kDlkctl, "call", "player", "0x7041", "--reply", "0x7002", "--timeout", "60"}, dir.path,
            "call", env());
    ASSERT_TRUE(player.child().waitFor("request 0x7041 from", true)) << player.out();
    EXPECT_EQ(c.stop(SIGINT), 130);
    EXPECT_EQ(lines(c.err()).back(), "dlkctl: interrupted before a reply came");
}

// Several runs at once each take a default identity of their own: none
// fails because another took the same name first.
TEST_F(DlkctlWithBus, ParallelRunsEachTakeAFreeIdentity) {
    constexpr int kRounds = 4;
    Child listen(
        {kDlkctl, "--json", "listen", "--as", "player", "--count", std::to_string(3 * kRounds)},
        dir.path, "listen", env());
    ASSERT_TRUE(listen.waitFor("listening as player(4)")) << listen.err();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Child>> sends;
        for (int i = 0; i < 3; ++i) {
            sends.push_back(std::make_unique<Child>(
                std::vector<std::string>{kDlkctl, "send", "player", "0x1001",
                                         std::to_string(round) + "." + std::to_string(i)},
                dir.path, "send" + std::to_string(round) + "-" + std::to_string(i), env()));
        }
        for (auto& s : sends) {
            EXPECT_EQ(s->wait(), 0) << s->err();
            EXPECT_EQ(s->err(), "");
        }
    }
    ASSERT_EQ(listen.wait(), 0) << listen.err();
    std::set<double> senders;
    std::vector<std::string> got = lines(listen.out());
    EXPECT_EQ(got.size(), 3u * kRounds) << listen.out();
    for (const std::string& l : got) senders.insert(Json(l)["senderId"]->valuedouble);
    // Which identities a round used depends on how far its runs overlapped;
    // each is one of the three defaults.
    for (double id : senders) EXPECT_TRUE(id == 17 || id == 21 || id == 23) << id;
}

// More runs than default identities: a run that finds all three taken
// waits in line for the first one given up, and every run succeeds.
TEST_F(DlkctlWithBus, RunsBeyondTheThreeIdentitiesWaitInLine) {
    ProbeModule player("player", dir.path, bus.address());
    constexpr int kSends = 8, kCalls = 4;
    Child listen({kDlkctl, "--json", "listen", "--as", "alarm", "--count", std::to_string(kSends)},
                 dir.path, "listen", env());
    ASSERT_TRUE(listen.waitFor("listening as alarm(1)")) << listen.err();
    std::vector<std::unique_ptr<Child>> sends, calls;
    for (int i = 0; i < kSends; ++i) {
        sends.push_back(std::make_unique<Child>(
            std::vector<std::string>{kDlkctl, "send", "--timeout", "120", "alarm", "0x1001",
                                     "send " + std::to_string(i)},
            dir.path, "send" + std::to_string(i), env()));
    }
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(std::make_unique<Child>(
            std::vector<std::string>{kDlkctl, "call", "--timeout", "120", "player", "0x7001",
                                     "call " + std::to_string(i), "--reply", "0x7002"},
            dir.path, "call" + std::to_string(i), env()));
    }
    for (auto& s : sends) {
        EXPECT_EQ(s->wait(), 0) << s->err();
        EXPECT_EQ(s->err(), "");
    }
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(calls[i]->wait(), 0) << calls[i]->err();
        EXPECT_EQ(calls[i]->out(), "call " + std::to_string(i) + "\n");
        EXPECT_EQ(calls[i]->err(), "");
    }
    ASSERT_EQ(listen.wait(), 0) << listen.err();
    std::set<std::string> texts;
    for (const std::string& l : lines(listen.out())) {
        Json j(l);
        const double id = j["senderId"]->valuedouble;
        EXPECT_TRUE(id == 17 || id == 21 || id == 23) << id;
        texts.insert(j["text"]->valuestring);
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kSends)) << listen.out();
    // No run keeps a place in a name's queue: the identities are free again
    // (the probe alone runs).
    Result r = run({kDlkctl, "modules"}, dir.path, env());
    EXPECT_NE(r.out.find("1 of 24 modules running"), std::string::npos) << r.out;
}

// With all three held by others for the whole --timeout, the run ends with
// one line (it waited in line; before, it failed at once).
TEST_F(DlkctlWithBus, SaysSoWhenEveryDefaultIdentityStaysTaken) {
    Peer wifi(bus.address(), "quorvia.dlk.wifiDemo");
    Peer wireless(bus.address(), "quorvia.dlk.wirelessTestDemo");
    Child listen({kDlkctl, "listen"}, dir.path, "listen", env());
    ASSERT_TRUE(listen.waitFor("listening as btdemo(17)")) << listen.err();
    for (const char* command : {"send", "call", "loglevel"}) {
        std::vector<std::string> argv{kDlkctl, command, "--timeout", "0.3", "player"};
        if (std::string(command) == "loglevel") {
            argv.push_back("reset");
        } else {
            argv.insert(argv.end(), {"1", "--reply", "2"});
            if (std::string(command) == "send") argv.resize(6);
        }
        Result r = run(argv, dir.path, env());
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err,
                  "dlkctl: wifiDemo, wirelessTestDemo and btdemo stayed taken for 0.3 s "
                  "(--timeout); choose a free module with --as (see dlkctl modules)\n");
    }
    // The waiting runs left the queues: the names go where they would have.
    EXPECT_EQ(listen.stop(SIGINT), 0);
    Result r = run({kDlkctl, "--json", "modules"}, dir.path, env());
    Json j(r.out);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(j.root, 17), "running")))
        << r.out;
}

// A name the bus's policy refuses to this user is said to be that, not a
// name some other process owns.
TEST(DlkctlOnARefusingBus, SaysThePolicyRefusesTheName) {
    Dir dir;
    PrivateBus bus(configRefusing(dir.path, "quorvia.dlk.wifiDemo"));
    const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    Peer player(bus.address(), "quorvia.dlk.player");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kDlkctl, "send", "player", "1"},
          std::vector<std::string>{kDlkctl, "send", "--as", "wifiDemo", "player", "1"}}) {
        Result r = run(args, dir.path, env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err,
                  "dlkctl: the bus's policy does not let this user own quorvia.dlk.wifiDemo "
                  "(AccessDenied); module names belong to the users the policy names (see "
                  "doc/bus-policy.md)\n");
    }
    // Another name is not affected.
    Result other = run({kDlkctl, "send", "--as", "btdemo", "player", "1"}, dir.path, env);
    EXPECT_EQ(other.status, 0) << other.err;
}

}  // namespace
}  // namespace dlk::test
