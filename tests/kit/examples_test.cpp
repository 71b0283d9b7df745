// The OTA and request/response examples as their users run them: real
// processes on a private bus, the fault server on loopback for downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Network/net_test_support.h"
#include "libuvEngine/bus_harness.h"

namespace {

using dlk::testing::ChildProcess;
namespace nt = dlk::net::test;

// Gives each test a bus, a configuration file in dir_ and the example processes it starts. Each
// process gets the same env_, which points DLK_CONFIG at that file.
class AnExample : public dlk::testing::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        nt::writeFile(dir_ + "/config.json", "{\"Global\": {\"ServerMode\": 2}}\n");
        env_ = {"DLK_CONFIG=" + dir_ + "/config.json"};
    }
    // The fixture owns the process; the returned pointer is for use within the test. Holding each
    // child by unique_ptr keeps earlier pointers valid when the vector grows, until TearDown
    // clears it.
    ChildProcess* run(std::vector<std::string> argv) {
        children_.push_back(std::make_unique<ChildProcess>(argv, env_));
        return children_.back().get();
    }
    void TearDown() override {
        // Children go before the base tear-down, the reverse of the set-up order.
        children_.clear();
        BusTest::TearDown();
    }

    std::vector<std::string> env_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(AnExample, OtaShowsProgressCancelsAndRetriesToACompleteFile) {
    nt::FaultServer server;
    const std::string dest = dir_ + "/firmware.bin";
    // 400 kB at 200 kB/s: two seconds, time enough to see it progress.
    ChildProcess* ota = run({DLK_EXAMPLE_OTA, server.url("/bytes?n=400000&rate=200000"), dest,
                             "--cancel-at", "20", "--retries", "2"});
    ASSERT_TRUE(ota->expect("attempt 1: "));
    auto cancel = ota->expect("cancelling at ");
    ASSERT_TRUE(cancel);
    // A cancelled transfer ends with the same status as a time-out, so -28 is expected here
    // although the server keeps sending.
    EXPECT_TRUE(ota->expect("attempt 1 failed: status -28 (time-out or cancelled)"));
    EXPECT_TRUE(ota->expect("retrying in 1 s"));
    ASSERT_TRUE(ota->expect("attempt 2: "));
    ASSERT_TRUE(ota->expect("done 400000 bytes"));
    EXPECT_TRUE(ota->sawLine("progress 100%"));
    // Compares every byte, so remains of the cancelled first attempt, a gap or a short file would
    // show, not just a wrong size.
    EXPECT_EQ(nt::readFile(dest), nt::pattern(400000));
}

TEST_F(AnExample, OtaGivesUpAfterItsRetries) {
    const std::string dest = dir_ + "/firmware.bin";
    // A free port has no listener, so the connection is refused and each attempt ends with -7,
    // libcurl's could-not-connect code negated.
    const std::string url = "http://127.0.0.1:" + std::to_string(nt::freePort()) + "/fw.bin";
    // The option counts repeats after the first try: 1 retry makes 2 attempts.
    ChildProcess* ota = run({DLK_EXAMPLE_OTA, url, dest, "--retries", "1"});
    EXPECT_TRUE(ota->expect("attempt 1 failed: status -7"));
    EXPECT_TRUE(ota->expect("retrying in 1 s"));
    EXPECT_TRUE(ota->expect("attempt 2 failed: status -7"));
    EXPECT_TRUE(ota->expect("giving up after 2 attempts"));
    EXPECT_FALSE(ota->sawLine("done"));
}

TEST_F(AnExample, RpcClientGetsEachAnswerFromTheService) {
    ChildProcess* service = run({DLK_EXAMPLE_RPC, "service"});
    // The client must not start earlier: without a running service its request fails with -13, as
    // the last test shows.
    ASSERT_TRUE(service->expect("service: ready"));
    ChildProcess* client = run({DLK_EXAMPLE_RPC, "client", "volume", "nosuch", "language"});
    // One service answers in request order, between the module's console log lines.
    std::vector<std::string> answers;
    // Answers start with the number of the request, counted in argument order: volume is 1, nosuch
    // 2, language 3.
    for (const char* seq : {"1 ", "2 ", "3 "}) {
        auto line = client->expect(seq);
        ASSERT_TRUE(line) << "no answer " << seq;
        answers.push_back(*line);
    }
    std::sort(answers.begin(), answers.end());
    // An unknown key gets an answer of its own and does not keep the request after it from being
    // served.
    EXPECT_EQ(answers,
              (std::vector<std::string>{"1 volume=30", "2 unknown key nosuch", "3 language=en"}));
    EXPECT_TRUE(service->waitFor("service: call asked for language: answered (code 0)"));
}

TEST_F(AnExample, RpcClientSaysWhenTheServiceIsNotRunning) {
    // No service is started here, so the send itself fails and the client reports that.
    ChildProcess* client = run({DLK_EXAMPLE_RPC, "client", "volume"});
    EXPECT_TRUE(client->expect("request volume not sent: -13 (the service is not running)"));
}

}  // namespace
