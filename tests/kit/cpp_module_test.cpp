// The C++ example module (examples/cpp_module, built on <dlk.hpp>) across
// processes on a private bus: test modules talk to it as any module would,
// and a web service on loopback answers its requests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Network/net_test_support.h"
#include "libuvEngine/bus_harness.h"

namespace {

using dlk::testing::ChildProcess;

constexpr const char* kCpp = "quorvia.dlk.kplayer";  // module 9

// A received message line of a test module: "MSG src=.. cmd=.. ... text=..".
struct Received {
    unsigned src = 0;
    unsigned cmd = 0;
    std::string text;
};
std::optional<Received> parse(const std::optional<std::string>& line) {
    if (!line) return std::nullopt;
    Received r;
    unsigned dst = 0, size = 0, bc = 0, len = 0;
    if (std::sscanf(line->c_str(), "MSG src=%u dst=%u cmd=%u size=%u bc=%u len=%u", &r.src, &dst,
                    &r.cmd, &size, &bc, &len) != 6) {
        return std::nullopt;
    }
    const auto at = line->find(" text=");
    if (at != std::string::npos) r.text = line->substr(at + 6);
    return r;
}

class CppModule : public dlk::testing::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        config_ = dir_ + "/config.json";
        dlk::net::test::writeFile(config_, "{\"Global\": {\"ServerMode\": 2}}\n");
        env_ = {"DLK_CONFIG=" + config_};
        cpp_ =
            std::make_unique<ChildProcess>(std::vector<std::string>{DLK_EXAMPLE_CPP, kCpp}, env_);
        ASSERT_TRUE(cpp_->expect("ready quorvia.dlk.kplayer")) << "the C++ module did not start";
    }
    void TearDown() override {
        cpp_.reset();
        BusTest::TearDown();
    }
    // The next message to `peer`, skipping none (each test expects its own).
    static std::optional<Received> next(ChildProcess* peer) { return parse(peer->expect("MSG")); }
    // The answer may overtake the peer's "SENT" line, so that line is not
    // waited for: what the module sends back shows the delivery.
    static void send(ChildProcess* peer, unsigned cmd, const std::string& text) {
        peer->send("send " + std::string(kCpp) + " " + std::to_string(cmd) + " " + text);
    }

    std::string config_;
    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> cpp_;
};

TEST_F(CppModule, RepliesToEachSenderByItsModuleId) {
    ChildProcess* a = module("quorvia.dlk.splayerTest");  // 12
    ChildProcess* b = module("quorvia.dlk.kplayerTest");  // 10
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    send(a, 0x3001, "from a");
    send(b, 0x3001, "from b, with  two blanks");
    auto ra = next(a);
    auto rb = next(b);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->src, 9u);
    EXPECT_EQ(ra->cmd, 0x3002u);
    EXPECT_EQ(ra->text, "pong from a");
    EXPECT_EQ(rb->src, 9u);
    EXPECT_EQ(rb->text, "pong from b, with  two blanks");
}

TEST_F(CppModule, AnAlarmThatDropsItsHandleInItsCallbackNeverFiresAgain) {
    ChildProcess* peer = module("quorvia.dlk.splayerTest");
    ASSERT_NE(peer, nullptr);
    send(peer, 0x3003, "2 1");
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        auto r = next(peer);
        ASSERT_TRUE(r);
        got.push_back(r->text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"tick 1 1", "tick 1 2", "done 1"}));
    // A second alarm runs three seconds; the first one had three more
    // chances to fire meanwhile and must take none.
    send(peer, 0x3003, "3 1");
    got.clear();
    for (int i = 0; i < 4; ++i) {
        auto r = next(peer);
        ASSERT_TRUE(r);
        got.push_back(r->text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"tick 2 1", "tick 2 2", "tick 2 3", "done 2"}));
}

TEST_F(CppModule, ADroppedAlarmHandleStopsItsAlarm) {
    ChildProcess* peer = module("quorvia.dlk.splayerTest");
    ASSERT_NE(peer, nullptr);
    send(peer, 0x3003, "1000 1");
    auto first = next(peer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "tick 1 1");
    send(peer, 0x3005, "");
    // Ticks already on their way may come before the answer; none after it.
    std::optional<Received> r;
    while ((r = next(peer)) && r->cmd == 0x3004u) EXPECT_EQ(r->text.rfind("tick 1 ", 0), 0u);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, 0x3006u);
    EXPECT_EQ(r->text, "stopped 1");
    send(peer, 0x3003, "2 1");
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        auto t = next(peer);
        ASSERT_TRUE(t);
        got.push_back(t->text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"tick 2 1", "tick 2 2", "done 2"}));
    send(peer, 0x3005, "");
    auto none = next(peer);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text, "stopped none");
}

TEST_F(CppModule, FetchesFromAWebServiceAndNamesTransferErrors) {
    dlk::net::test::FaultServer server;
    ChildProcess* peer = module("quorvia.dlk.splayerTest");
    ASSERT_NE(peer, nullptr);
    send(peer, 0x3007, server.url("/onebyte?text=hello-from-the-service"));
    auto ok = next(peer);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, 0x3008u);
    EXPECT_EQ(ok->text, "ok hello-from-the-service");
    // Nothing listens on this port: libcurl's "could not connect", in the
    // transfer family's words.
    send(peer, 0x3007,
         "http://127.0.0.1:" + std::to_string(dlk::net::test::freePort()) + "/nothing");
    auto refused = next(peer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "error could not connect");
    // A URL the engine refuses at once.
    send(peer, 0x3007, "");
    auto empty = next(peer);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "error request refused");
}

TEST_F(CppModule, AThrowingHandlerIsLoggedAndTheModuleCarriesOn) {
    ChildProcess* peer = module("quorvia.dlk.splayerTest");
    ASSERT_NE(peer, nullptr);
    send(peer, 0x3009, "");
    EXPECT_TRUE(cpp_->waitFor("a message handler threw: asked to throw"));
    send(peer, 0x3001, "still there");
    auto r = next(peer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "pong still there");
    // A command without a handler goes to the catch-all one.
    send(peer, 0x3999, "nobody");
    EXPECT_TRUE(cpp_->waitFor("cmd 14745 from module 12 ignored"));
}

}  // namespace
