// InetSmtpSendEmail against servers that stop answering: every stage of the
// SMTP exchange is bounded, so the caller always gets its -33 back. The
// bounds (30 s to connect, 60 s per stage) are shortened through the mail
// code's test seam to a few seconds; the test's own time-out (60 s) catches a
// stage left unbounded, where libcurl would wait 120 s for a reply.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Framework/Network/smtp.h"
#include "dlk_inet.h"
#include "mail/smtp_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_host.h"

namespace {

using dlk::test::drainLog;
using dlk::test::StallingSmtpServer;
using dlk::test::TempDir;

class SmtpStall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        dlk::testhost::reset();
        // The stalling server speaks no TLS.
        dlk::testhost::setBool("Global.Inet.SmtpAllowPlainAuth", true);
        dlk::net::testing::setTimeouts(3, 2, 3);
        dlk::test::enableLogCapture();
        drainLog();
    }

    int send(int port, const char** attach = nullptr) {
        std::string server = "127.0.0.1";
        SmtpConfig cfg{user_.data(), password_.data(), server.data(), static_cast<int16_t>(port)};
        const char* to[] = {"to@example.test", nullptr};
        return InetSmtpSendEmail("f@example.test", to, nullptr, "s", "<p>b</p>", attach, &cfg);
    }

    static void expectOneSendError(const std::vector<std::string>& lines) {
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("):Send Mail Error: "), std::string::npos) << lines[0];
    }

    TempDir dir_;
    std::string user_ = "device";
    std::string password_ = "pa55-w0rd!";
};

struct StallCase {
    const char* stage;     // where the server goes silent
    const char* lastVerb;  // the last command it received before (nullptr: none)
    bool bigAttachment;    // a mail text too large for the socket buffers
    // The silent server still answers the QUIT of a client that gave up. One
    // stage after the login leaves it unanswered, so the wait for that
    // answer stays proved bounded; the others spare the test that wait.
    bool hearsQuit;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.stage; }

class SmtpStallAt : public SmtpStall, public ::testing::WithParamInterface<StallCase> {};

TEST_P(SmtpStallAt, FailsTheSendInsteadOfWaiting) {
    const StallCase& c = GetParam();
    StallingSmtpServer server(dir_, c.stage, c.hearsQuit);
    ASSERT_GT(server.port(), 0);
    std::string big = dir_ / "big.bin";
    if (c.bigAttachment) {
        dlk::test::writeFile(big, std::string(16u << 20, 'x'));
        // libcurl judges a mail text that stopped by its speed over its last
        // five seconds, so the send ends about five seconds after the bound
        // would; the shortest bound keeps that wait short. Only this stage
        // meets it: the greeting, the first bytes, comes long before a second.
        dlk::net::testing::setTimeouts(3, 2, 1);
    }
    const char* attach[] = {big.c_str(), nullptr};

    EXPECT_EQ(send(server.port(), c.bigAttachment ? attach : nullptr), -33);

    expectOneSendError(drainLog());
    auto commands = server.commands();
    if (c.lastVerb == nullptr) {
        EXPECT_TRUE(commands.empty()) << ::testing::PrintToString(commands);
    } else {
        ASSERT_FALSE(commands.empty()) << c.stage;
        EXPECT_EQ(commands.back(), c.lastVerb) << ::testing::PrintToString(commands);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Stages, SmtpStallAt,
    ::testing::Values(
        StallCase{"greeting", nullptr, false, false},
        StallCase{"ehlo",     "EHLO",  false, false},
        StallCase{"auth",     "AUTH",  false, false},
        StallCase{"mail",     "MAIL",  false, false},
        StallCase{"rcpt",     "RCPT",  false, true},
        StallCase{"data",     "DATA",  false, true},
        StallCase{"body",     "DATA",  true,  false},
        StallCase{"end",      "TEXT",  false, true}),
    [](const ::testing::TestParamInfo<StallCase>& i) { return std::string(i.param.stage); });
// clang-format on

TEST_F(SmtpStall, GivesUpOnAServerThatNeverAcceptsTheConnection) {
    // A listening socket that never accepts: the connection completes in the
    // kernel's backlog and no greeting ever comes. The port is below 32768
    // because the account holds it as a signed 16-bit number.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    int port = 0;
    for (int tries = 0; tries < 200 && port == 0; ++tries) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int candidate = 20000 + static_cast<int>((getpid() * 7919 + tries * 104729) % 12000);
        a.sin_port = htons(static_cast<uint16_t>(candidate));
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = candidate;
    }
    ASSERT_NE(port, 0);
    ASSERT_EQ(listen(s, 4), 0);

    EXPECT_EQ(send(port), -33);

    expectOneSendError(drainLog());
    close(s);
}

}  // namespace
