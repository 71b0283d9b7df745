// A started dlk::Module lives for the process: destroying it keeps the bus
// name, refuses a second Module, and every message that arrives afterwards
// is counted in a log line instead of vanishing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Network/net_test_support.h"
#include "libuvEngine/bus_harness.h"
#include "tests/tools/tool_harness.h"

namespace {

using dlk::testing::ChildProcess;

class DestroyedModule : public dlk::testing::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        const std::string config = dir_ + "/config.json";
        dlk::net::test::writeFile(config, "{\"Global\": {\"ServerMode\": 2}}\n");
        env_ = {"DLK_CONFIG=" + config};
        module_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{DLK_LIFETIME_MODULE, "kplayer"}, env_);
        ASSERT_TRUE(module_->expect("ready")) << "the module did not start";
    }
    void TearDown() override {
        module_.reset();
        BusTest::TearDown();
    }
    // The sum of the counts in the module's "message(s) to kplayer dropped"
    // lines, read until `want` is reached or no more such lines come.
    unsigned droppedCount(unsigned want) {
        unsigned total = 0;
        while (total < want) {
            auto line = module_->expect("", 20000);
            if (!line) break;
            const auto at = line->find("dlk.hpp: ");
            unsigned n = 0;
            if (at != std::string::npos &&
                std::sscanf(line->c_str() + at, "dlk.hpp: %u message(s) to kplayer dropped", &n) ==
                    1) {
                total += n;
            }
        }
        return total;
    }

    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> module_;
};

TEST_F(DestroyedModule, KeepsItsNameRefusesASecondOneAndCountsWhatArrives) {
    ChildProcess* peer = module("quorvia.dlk.splayerTest");
    ASSERT_NE(peer, nullptr);
    peer->send("send quorvia.dlk.kplayer " + std::to_string(0x3101) + " go");
    const auto second = module_->expect("second ");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second,
              "second " + std::make_error_code(std::errc::device_or_resource_busy).message());
    EXPECT_TRUE(module_->waitFor("the dlk::Module of kplayer was destroyed while started"));
    EXPECT_TRUE(
        module_->waitFor("kplayer cannot start: this process already joined the bus as kplayer"));

    // The name stays with the process: sends to it are delivered (to nobody).
    constexpr unsigned kSent = 6;
    for (unsigned i = 0; i < kSent; ++i) {
        EXPECT_EQ(peer->ask("send quorvia.dlk.kplayer 12289 lost " + std::to_string(i), "SENT"),
                  "SENT 0");
    }
    EXPECT_EQ(droppedCount(kSent), kSent) << "every message after the Module is counted";
}

// A name the bus's policy refuses: start() says that (not that another
// process owns it), and so does the library's line.
TEST(ARefusedName, IsToldApartFromATakenOne) {
    const std::string dir = dlk::test::makeTempDir();
    dlk::test::PrivateBus bus(dlk::test::configRefusing(dir, "quorvia.dlk.kplayer"));
    const std::string config = dir + "/config.json";
    dlk::net::test::writeFile(config, "{\"Global\": {\"ServerMode\": 2}}\n");
    const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                 {"DLK_CONFIG", config}};
    dlk::test::Result refused = dlk::test::run({DLK_LIFETIME_MODULE, "kplayer"}, dir, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(
        refused.out.find(
            "FAIL the bus's policy does not let this process own the bus name (AccessDenied)"),
        std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("dbus: Could not request dbus name quorvia.dlk.kplayer: the bus's "
                               "policy does not let this process own it (AccessDenied"),
              std::string::npos)
        << refused.out;

    // A name another process owns stays NameTaken.
    dlk::test::Child holder({DLK_LIFETIME_MODULE, "splayer"}, dir, "holder", env);
    ASSERT_TRUE(holder.waitFor("ready", true)) << holder.out();
    dlk::test::Result taken = dlk::test::run({DLK_LIFETIME_MODULE, "splayer"}, dir, env);
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.out.find("FAIL the bus name is owned by another process"), std::string::npos)
        << taken.out;
    EXPECT_NE(taken.out.find("dbus: Could not request dbus name quorvia.dlk.splayer: another "
                             "process owns it and allows no replacement"),
              std::string::npos)
        << taken.out;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
