// dlk::sendMail of <dlk.hpp> against the recording SMTP server on loopback
// (tests/fixtures/smtp_recorder.py): what arrives, and each failure as a
// code of the mail family.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dlk.hpp"
#include "mail/smtp_server.h"
#include "support/temp_dir.h"
#include "support/test_host.h"

namespace {

using dlk::test::SmtpServer;
using dlk::test::TempDir;

class SendMail : public ::testing::Test {
protected:
    void SetUp() override {
        dlk::testhost::reset();
        // The recorder speaks no TLS: a relay on the device's own network.
        dlk::testhost::setBool("Global.Inet.SmtpAllowPlainAuth", true);
        account_.user = "device";
        account_.password = "secret-pw";
        account_.server = "127.0.0.1";
    }
    // Shared by the recorder and the files a test writes. As a fixture member it outlives the
    // SmtpServer, which is local to the test body.
    TempDir dir_;
    // The port stays unset here because each test learns it from its own recorder. gtest builds a
    // new fixture per test, so port changes do not carry over.
    dlk::MailAccount account_;
};

TEST_F(SendMail, DeliversRecipientsBodyAndAttachments) {
    SmtpServer server(dir_);
    account_.port = static_cast<std::uint16_t>(server.port());
    dlk::Mail mail;
    mail.from = "device@example.test";
    mail.to = {"a@example.test", "b@example.test"};
    mail.cc = {"c@example.test"};
    mail.subject = "nightly log";
    mail.htmlBody = "<p>attached</p>";
    // The stream below is a temporary: it is flushed and closed at the end of its statement, so
    // the file is complete before sendMail runs.
    const std::string log = dir_ / "device.log";
    { std::ofstream(log) << "line 1\n"; }
    mail.attachments = {log};
    // The returned std::error_code converts to true on an error, so false means success.
    EXPECT_FALSE(dlk::sendMail(mail, account_));
    const auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    // One mail carries the whole envelope: the two To addresses first, then the Cc address.
    EXPECT_EQ(mails[0].rcpt,
              (std::vector<std::string>{"a@example.test", "b@example.test", "c@example.test"}));
    EXPECT_EQ(mails[0].header("Subject"), "nightly log");
    EXPECT_NE(mails[0].html.find("<p>attached</p>"), std::string::npos);
    ASSERT_EQ(mails[0].attachments.size(), 1u);
    // The attachment is named by the file name alone, without the temporary directory.
    EXPECT_EQ(mails[0].attachments[0].name, "device.log");
    EXPECT_EQ(mails[0].attachments[0].bytes, "line 1\n");
}

TEST_F(SendMail, ReportsEachFailureInTheMailFamily) {
    SmtpServer server(dir_);
    const int port = server.port();
    dlk::Mail ok;
    ok.from = "device@example.test";
    ok.to = {"a@example.test"};
    struct Row {
        const char* what;
        dlk::Mail mail;
        // Wide enough for any row; the loop narrows it to 16 unsigned bits, which 40000 survives
        // unchanged.
        int port;
        dlk::MailError want;
    };
    dlk::Mail noRecipient = ok;
    noRecipient.to.clear();
    dlk::Mail missingFile = ok;
    missingFile.attachments = {dir_ / "no-such-file"};
    dlk::Mail brokenAddress = ok;
    // Sent as is, the CR LF would end the address and start a second RCPT command.
    brokenAddress.to = {"a@example.test\r\nRCPT TO:<x@example.test>"};
    // clang-format off
    const Row rows[] = {
        {"no recipient",          noRecipient,   port,  dlk::MailError::MissingInput},
        {"unreadable attachment", missingFile,   port,  dlk::MailError::NotBuilt},
        {"line break in address", brokenAddress, port,  dlk::MailError::NotBuilt},
        {"port beyond 32767",     ok,            40000, dlk::MailError::MissingInput},
    };
    // clang-format on
    for (const Row& r : rows) {
        account_.port = static_cast<std::uint16_t>(r.port);
        const std::error_code ec = dlk::sendMail(r.mail, account_);
        EXPECT_EQ(ec, r.want) << r.what << ": " << ec.message();
        EXPECT_STREQ(ec.category().name(), "dlk.mail") << r.what;
    }
    // Checked once after the loop: none of the four rows reached the recorder as a mail.
    EXPECT_TRUE(server.mails().empty());
    server.stop();
    // The last row left 40000 in the account. Without the recorder's old port, this call would
    // repeat MissingInput instead of reaching the stopped server.
    account_.port = static_cast<std::uint16_t>(port);
    EXPECT_EQ(dlk::sendMail(ok, account_), dlk::MailError::SendFailed);
}

}  // namespace
