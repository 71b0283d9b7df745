// InetSmtpSendEmail against a real SMTP server on loopback that records
// every message it accepts (tests/fixtures/smtp_recorder.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "dlk_inet.h"
#include "mail/smtp_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_host.h"

namespace {

using dlk::test::anyContains;
using dlk::test::drainLog;
using dlk::test::RecordedMail;
using dlk::test::SmtpServer;
using dlk::test::SmtpServerOptions;
using dlk::test::TempDir;

// Judges each kind of send by its return code, by the log lines it leaves and, where a server
// runs, by the commands and mails that server reports. The fixture supplies a private directory,
// reset settings, an emptied log and an account whose strings it owns. A delivery test starts a
// server in that directory, builds the account from its port, sends, then reads the records back.
// The codes separate the stages: -1 for a missing input, -20 for a refused address or attachment,
// -33 for a failed transfer and 0 for a delivered mail.
constexpr const char* kPassword = "pa55-w0rd!";
constexpr const char* kAllowPlainAuth = "Global.Inet.SmtpAllowPlainAuth";

// Owns everything an SmtpConfig points to. Tests that need a different password or server change
// the member strings and call account() again, as the account holds only pointers into them.
class SmtpSend : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means the directory could not be made. Stopping here keeps dir_ / "x" from
        // becoming "/x" at the root of the file system.
        ASSERT_FALSE(dir_.path().empty());
        dlk::testhost::reset();
        // The recording server speaks no TLS: it stands for a relay on the
        // device's own network, for which plain login is allowed. The tests
        // of transport security turn this off again.
        dlk::testhost::setBool(kAllowPlainAuth, true);
        dlk::test::enableLogCapture();
        // Tests expect exactly one line, or none, from a send, so lines left over from earlier
        // work must be gone before the first call.
        drainLog();
    }

    // An account on the recording server (or any server and port).
    SmtpConfig account(int port, const char* server = "127.0.0.1") {
        // The host is copied into a member because the returned config keeps a raw pointer to it.
        // A later account() call overwrites this string, so an account built earlier must not be
        // used after that.
        server_ = server;
        // data() gives the writable char pointers that the config's fields take. The port is
        // narrowed to 16 signed bits: 25 and 32767 survive, -1 stays -1, but 40000 would turn into
        // -25536.
        config_ =
            SmtpConfig{user_.data(), password_.data(), server_.data(), static_cast<int16_t>(port)};
        return config_;
    }

    // Looks for the plain password as a substring, so a longer text that contains it is caught as
    // well. An encoded form of the password would not be found.
    static void expectNoPassword(const std::vector<std::string>& lines) {
        for (const auto& l : lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    }

    TempDir dir_;
    std::string user_ = "device";
    std::string password_ = kPassword;
    std::string server_;
    SmtpConfig config_{};
};

// ---- input checks -----------------------------------------------------------

struct InputCase {
    const char* name;
    bool config;
    const char* user;
    const char* password;
    const char* server;
    bool from;
    bool to;
    bool cc;
    const char* message;  // the one error line, without its prefix
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InputCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class SmtpInputCheck : public SmtpSend, public ::testing::WithParamInterface<InputCase> {};

TEST_P(SmtpInputCheck, RejectsTheFirstMissingInputWithItsOwnMessage) {
    const InputCase& c = GetParam();
    // A std::string cannot be built from a null pointer, so null becomes "" here and is turned
    // back into null when the config is filled in below.
    std::string user = c.user ? c.user : "";
    std::string password = c.password ? c.password : "";
    std::string server = c.server ? c.server : "";
    SmtpConfig cfg{c.user ? user.data() : nullptr, c.password ? password.data() : nullptr,
                   c.server ? server.data() : nullptr, 25};
    const char* to[] = {"to@example.test", nullptr};
    const char* cc[] = {"cc@example.test", nullptr};

    int rc = InetSmtpSendEmail(c.from ? "from@example.test" : nullptr, c.to ? to : nullptr,
                               c.cc ? cc : nullptr, "subject", "<p>body</p>", nullptr,
                               c.config ? &cfg : nullptr);

    EXPECT_EQ(rc, -1);
    auto lines = drainLog();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 succeeds only for a match at the very start, so this is a prefix test.
    // It ends at the opening parenthesis, which leaves what the log prints inside it open.
    EXPECT_EQ(lines[0].rfind("[smtp.cpp] - checkInputs(", 0), 0u) << lines[0];
    // The "):" before and the newline after pin the message at both ends, so a line that merely
    // begins with the expected text fails.
    EXPECT_NE(lines[0].find(std::string("):") + c.message + "\n"), std::string::npos) << lines[0];
    expectNoPassword(lines);
}

// The rows with several faults fix the order of the checks: the account comes before the sender,
// the password before the user, and the server before the sender and the lists. The name of a row
// becomes part of the test's name, so it may hold only letters, digits and underscores. The
// "(nil)" texts are how glibc prints a null pointer with %p.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SmtpInputCheck,
    ::testing::Values(
        // A missing account is reported before everything else, even a missing sender.
        InputCase{"NoConfigNoSender", false, "u", kPassword, "h", false, false, false,
                  "Input Param pConfig = NULL"},
        InputCase{"NullPassword", true, "u", nullptr, "h", true, true, true,
                  "Input Param Error: pConfig->pPassword = [NULL]"},
        // Empty password and empty user: only the password is reported.
        InputCase{"EmptyPasswordAndUser", true, "", "", "h", true, true, true,
                  "Input Param Error: pConfig->pPassword = []"},
        InputCase{"NullUser", true, nullptr, kPassword, "h", true, true, true,
                  "Input Param Error: pConfig->pUserName = [NULL]"},
        InputCase{"EmptyUser", true, "", kPassword, "h", true, true, true,
                  "Input Param Error: pConfig->pUserName = []"},
        InputCase{"NullServer", true, "u", kPassword, nullptr, true, true, true,
                  "Input Param Error: pConfig->pServer = [NULL]"},
        InputCase{"EmptyServer", true, "u", kPassword, "", false, false, false,
                  "Input Param Error: pConfig->pServer = []"},
        InputCase{"NoSender", true, "u", kPassword, "h", false, true, true,
                  "Input Param pFrom = NULL"},
        InputCase{"NoRecipientLists", true, "u", kPassword, "h", true, false, false,
                  "Input Param pTo = (nil), pCc = (nil)"}),
    [](const ::testing::TestParamInfo<InputCase>& i) { return std::string(i.param.name); });

// ---- delivery ---------------------------------------------------------------

TEST_F(SmtpSend, DeliversHtmlWithCopiesHeadersAndAttachmentsInOrder) {
    SmtpServer server(dir_);
    ASSERT_GT(server.port(), 0);
    // Holds each byte value once, then 70000 zero bytes and "tail", 70260 bytes in all. An
    // attachment that is treated as a C string would stop at the first byte, which is zero, and
    // the tail shows that the end arrived.
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    binary += std::string(70000, '\0') + "tail";
    dlk::test::writeFile(dir_ / "data/812_ctrl_4.log.gz", binary);
    // SMTP ends a mail with a line holding a single dot and doubles a dot that starts a line. This
    // file has both kinds of line and mixed line ends, so damage to any of them shows in the
    // comparison below.
    dlk::test::writeFile(dir_ / "notes.txt", "line one\r\n.\r\n..leading dots\n");
    // The attach array stores only the pointers from c_str(), so these strings must stay alive and
    // unchanged until the send returns.
    std::string a1 = dir_ / "data/812_ctrl_4.log.gz", a2 = dir_ / "notes.txt";
    const char* attach[] = {a1.c_str(), a2.c_str(), nullptr};
    const char* to[] = {"first@example.test", "second@example.test", nullptr};
    const char* cc[] = {"copy@example.test", nullptr};
    // One long line and a line of a single dot: the body must arrive unchanged.
    std::string body =
        "<html><body>\r\n<p>" + std::string(3000, 'x') + "</p>\r\n.\r\n</body></html>\r\n";
    SmtpConfig cfg = account(server.port());

    int rc = InetSmtpSendEmail("device@example.test", to, cc, "Log [ctrl]-[SN1]-[2026]",
                               body.c_str(), attach, &cfg);

    ASSERT_EQ(rc, 0) << ::testing::PrintToString(drainLog());
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    const RecordedMail& m = mails[0];
    EXPECT_EQ(m.mailFrom, "device@example.test");
    // The envelope recipients are the To addresses followed by the Cc addresses, each in list
    // order. The headers are checked separately, because a server delivers by the envelope and not
    // by them.
    EXPECT_EQ(m.rcpt, (std::vector<std::string>{"first@example.test", "second@example.test",
                                                "copy@example.test"}));
    EXPECT_EQ(m.header("From"), "device@example.test");
    EXPECT_EQ(m.header("To"), "first@example.test, second@example.test");
    EXPECT_EQ(m.header("Cc"), "copy@example.test");
    EXPECT_EQ(m.header("Subject"), "Log [ctrl]-[SN1]-[2026]");
    EXPECT_FALSE(m.header("Date").empty());
    auto names = m.headerNames();
    auto at = std::find(names.begin(), names.end(), "Importance");
    ASSERT_NE(at, names.end());
    ASSERT_LE(names.end() - at, names.end() - names.begin());
    // Counts the names from Importance to the end, itself included. At least three are needed, or
    // at[1] and at[2] below would read past the vector.
    ASSERT_GE(names.end() - at, 3);
    EXPECT_EQ(at[1], "X-Priority");
    EXPECT_EQ(at[2], "X-MSMail-Priority");
    EXPECT_EQ(m.header("Importance"), "Low");
    EXPECT_EQ(m.header("X-Priority"), "5");
    EXPECT_EQ(m.header("X-MSMail-Priority"), "Low");
    ASSERT_TRUE(m.hasHtml);
    EXPECT_EQ(m.html, body);
    // Only the start is compared, since parameters such as a character set may follow the media
    // type.
    EXPECT_EQ(m.htmlType.rfind("text/html", 0), 0u) << m.htmlType;
    ASSERT_EQ(m.attachments.size(), 2u);
    // Only the last path component is sent as the name: the file lies in data/, but the receiver
    // sees no directory.
    EXPECT_EQ(m.attachments[0].name, "812_ctrl_4.log.gz");
    EXPECT_EQ(m.attachments[0].bytes, binary);
    EXPECT_EQ(m.attachments[1].name, "notes.txt");
    EXPECT_EQ(m.attachments[1].bytes, "line one\r\n.\r\n..leading dots\n");
    EXPECT_TRUE(drainLog().empty());
}

// Null subject, body and attachment list are all accepted, and one of the two recipient lists may
// be null as long as the other is given. The sender may be an empty string, whereas a null sender
// is rejected with -1.
TEST_F(SmtpSend, SendsEmptySubjectAndBodyForNullTextsAndAcceptsCcOnly) {
    SmtpServer server(dir_);
    ASSERT_GT(server.port(), 0);
    const char* cc[] = {"copy@example.test", nullptr};
    SmtpConfig cfg = account(server.port());

    ASSERT_EQ(InetSmtpSendEmail("", nullptr, cc, nullptr, nullptr, nullptr, &cfg), 0)
        << ::testing::PrintToString(drainLog());

    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt, std::vector<std::string>{"copy@example.test"});
    EXPECT_EQ(mails[0].header("To"), "");
    EXPECT_EQ(mails[0].header("Subject"), "");
    // A null body still yields an HTML part, an empty one, rather than a mail without any.
    EXPECT_TRUE(mails[0].hasHtml);
    EXPECT_EQ(mails[0].html, "");
    EXPECT_TRUE(mails[0].attachments.empty());
}

TEST_F(SmtpSend, KeepsSubjectTextWholeButNeverLetsItAddHeaders) {
    SmtpServer server(dir_);
    ASSERT_GT(server.port(), 0);
    const char* to[] = {"to@example.test", nullptr};
    SmtpConfig cfg = account(server.port());
    std::string longSubject;
    // "Grüße " takes 8 bytes in UTF-8, so 400 copies make 3200 bytes, far beyond the 998
    // characters SMTP allows in a line. The subject must therefore be split for transport and come
    // back joined without a lost or added character.
    for (int i = 0; i < 400; ++i) longSubject += "Grüße ";
    struct {
        std::string given, seen;
    } cases[] = {
        {"Über die Wärme – ♪", "Über die Wärme – ♪"},
        {longSubject, longSubject},
        {"hello\r\nBcc: hidden@example.test", "hello  Bcc: hidden@example.test"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            InetSmtpSendEmail("f@example.test", to, nullptr, c.given.c_str(), "b", nullptr, &cfg),
            0);
    }
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 3u);
    // In the third case CR and LF each become one space, which is why "hello" is followed by two.
    // The rest of the text stays in the subject, and the two checks below show that it became
    // neither a header nor a recipient.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(mails[i].header("Subject"), cases[i].seen);
    EXPECT_EQ(mails[2].header("Bcc"), "");
    EXPECT_EQ(mails[2].rcpt, std::vector<std::string>{"to@example.test"});
}

TEST_F(SmtpSend, RefusesAddressesThatCouldEndTheirCommandOrCarryParameters) {
    SmtpServer server(dir_);
    ASSERT_GT(server.port(), 0);
    SmtpConfig cfg = account(server.port());
    const char* good = "to@example.test";
    // clang-format off
    const char* unsafe[] = {
        "to@example.test>\r\nRCPT TO:<other@example.test",  // a second command
        "to@example.test\nRSET",
        "to@example.test> NOTIFY=NEVER ORCPT=rfc822;x@example.test",  // ESMTP parameters
        "to@example.test>",
        "Name <to@example.test>",
        "to@exa<mple.test",
        "to@example.test\t",
        "to\x01@example.test",
        "to@example.test\x7f",
    };
    // clang-format on
    enum Where { kFrom, kTo, kCc };
    for (const char* address : unsafe) {
        // Puts the bad address in one place at a time with good ones in the other two, so a
        // refusal can come only from the place under test. Nine addresses in three places make 27
        // sends.
        for (Where where : {kFrom, kTo, kCc}) {
            const char* to[] = {where == kTo ? address : good, nullptr};
            const char* cc[] = {where == kCc ? address : good, nullptr};
            const char* from = where == kFrom ? address : "f@example.test";
            EXPECT_EQ(InetSmtpSendEmail(from, to, cc, "s", "b", nullptr, &cfg), -20)
                << ::testing::PrintToString(address) << " in " << where;
            // Drained on every pass, so the count of one belongs to this send alone. In a failure
            // message the place is a number: 0 for the sender, 1 for To, 2 for Cc.
            auto lines = drainLog();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("):Mail Address Holds '<', '>' Or A Control Character\n"),
                      std::string::npos)
                << lines[0];
        }
    }
    // Refused before any connection: the server never heard of them.
    EXPECT_TRUE(server.commands().empty()) << ::testing::PrintToString(server.commands());
    EXPECT_TRUE(server.mails().empty());
}

TEST_F(SmtpSend, RefusesAttachmentNamesWithControlCharactersAndUnreadableFiles) {
    SmtpServer server(dir_);
    ASSERT_GT(server.port(), 0);
    SmtpConfig cfg = account(server.port());
    const char* to[] = {"to@example.test", nullptr};
    // Files that exist and can be read: only their names are at fault.
    for (const char* name : {"a.gz\r\nBcc: x@example.test", "b\n.gz", "c\r.gz", "d\t.gz",
                             "e\x1b[31m.gz", "f\x7f.gz"}) {
        std::string path = dir_ / name;
        dlk::test::writeFile(path, "bytes");
        // Without this a file that could not be created under such a name would also give -20, and
        // the code alone would not tell the two refusals apart.
        ASSERT_TRUE(dlk::test::exists(path));
        const char* attach[] = {path.c_str(), nullptr};
        EXPECT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "s", "b", attach, &cfg), -20)
            << ::testing::PrintToString(name);
        auto lines = drainLog();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("):Attach File Name Holds A Control Character\n"),
                  std::string::npos)
            << lines[0];
    }
    std::string missing = dir_ / "no-such-file.gz";
    const char* attach[] = {missing.c_str(), nullptr};
    EXPECT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "s", "b", attach, &cfg), -20);
    // The unreadable file shares the code -20 with a bad name, so the log text, which carries the
    // full path, is what identifies it.
    EXPECT_TRUE(anyContains(drainLog(), "Attach File Error: " + missing + "\n"));
    EXPECT_TRUE(server.commands().empty()) << ::testing::PrintToString(server.commands());
    EXPECT_TRUE(server.mails().empty());
}

TEST_F(SmtpSend, LogsInWithTheAccountAndFailsOnARefusedLogin) {
    SmtpServerOptions opt;
    // The server is given the login as user and password joined by a colon, and it has to match
    // the account that the fixture builds.
    opt.auth = std::string("device:") + kPassword;
    SmtpServer server(dir_, opt);
    ASSERT_GT(server.port(), 0);
    const char* to[] = {"to@example.test", nullptr};
    SmtpConfig cfg = account(server.port());

    ASSERT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "ok", "b", nullptr, &cfg), 0);
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].user, "device");
    drainLog();

    // The refused password contains the real one, so expectNoPassword below notices either of them
    // in the log.
    password_ = "wrong-" + std::string(kPassword);
    // Assigning to password_ can move its characters to another buffer, so the old cfg may point
    // at memory that no longer holds the password. The account has to be built again.
    cfg = account(server.port());
    EXPECT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "no", "b", nullptr, &cfg), -33);
    auto lines = drainLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("):Send Mail Error: "), std::string::npos) << lines[0];
    // "Error: " is 7 characters and the newline one more, so a line without any transport text is
    // exactly 8 longer than the position found. One character of text makes it pass.
    EXPECT_GT(lines[0].size(), lines[0].find("Error: ") + 8) << "libcurl's text is missing";
    expectNoPassword(lines);
    EXPECT_EQ(server.mails().size(), 1u);
}

TEST_F(SmtpSend, ReportsSendFailuresWithTheTransportText) {
    const char* to[] = {"to@example.test", nullptr};
    // The list itself is not null, only its first entry is. That is what lets it through the input
    // check, which rejects the call when both lists are null.
    const char* none[] = {nullptr};
    SmtpServer server(dir_);
    ASSERT_GT(server.port(), 0);
    // A port that fits the account's signed 16-bit field, so the connection
    // itself is refused.
    const int closed = dlk::test::closedLowLoopbackPort();
    ASSERT_GT(closed, 0);
    ASSERT_LE(closed, 32767);
    struct {
        const char* what;
        int port;
        const char* host;
        const char** to;
        const char* text;  // part of the transport's error text
    } cases[] = {
        {"nobody listens", closed, "127.0.0.1", to, "connect"},
        // The port is widened with its sign: -1 is no port at all.
        {"negative port", -1, "127.0.0.1", to, "Port number"},
        {"host is not a host name", server.port(), "exa mple/x", to, ""},
        // An empty To list passes the checks; the server refuses a mail
        // without recipients.
        {"no recipient at all", server.port(), "127.0.0.1", none, ""},
    };
    for (const auto& c : cases) {
        SmtpConfig cfg = account(c.port, c.host);
        EXPECT_EQ(InetSmtpSendEmail("f@example.test", c.to, nullptr, "s", "b", nullptr, &cfg), -33)
            << c.what;
        auto lines = drainLog();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        std::size_t at = lines[0].find("):Send Mail Error: ");
        ASSERT_NE(at, std::string::npos) << lines[0];
        // The search starts at the message, so a word such as "connect" in the prefix of the log
        // line cannot satisfy it.
        EXPECT_NE(lines[0].find(c.text, at), std::string::npos) << c.what << ": " << lines[0];
    }
    EXPECT_TRUE(server.mails().empty());
}

// ---- transport security -------------------------------------------------------

// A test CA and a server certificate for 127.0.0.1 it signed.
bool makeCertificates(const TempDir& dir) {
    std::string d = dir.path();
    std::string cmd = "cd '" + d +
                      "' && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                      " -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=dlk-test-ca"
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout srv.key -out srv.csr -subj /CN=localhost"
                      " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key"
                      " -CAcreateserial -out srv.crt -days 2 -extfile ext.cnf"
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                      " -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other-ca";
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(SmtpSend, UpgradesToTlsWhenOfferedAndVerifiesTheServer) {
    ASSERT_TRUE(makeCertificates(dir_));
    std::string root = dir_ / "root";
    setenv("DLK_ROOT", root.c_str(), 1);
    // The list of trusted CAs is looked up below DLK_ROOT, so the test can replace it without
    // touching the system's own.
    std::string bundle = root + "/etc/ssl/certs/ca-certificates.crt";
    SmtpServerOptions opt;
    opt.auth = std::string("device:") + kPassword;
    opt.cert = dir_ / "srv.crt";
    opt.key = dir_ / "srv.key";
    SmtpServer server(dir_, opt);
    ASSERT_GT(server.port(), 0);
    const char* to[] = {"to@example.test", nullptr};
    SmtpConfig cfg = account(server.port());
    // Undoes the permission given in SetUp. With plain login forbidden, the first send can succeed
    // only if the connection was upgraded before the login.
    dlk::testhost::setBool(kAllowPlainAuth, false);

    dlk::test::writeFile(bundle, dlk::test::readFile(dir_ / "ca.crt"));
    ASSERT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "tls", "b", nullptr, &cfg), 0);
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].user, "device");

    // A server whose certificate no trusted CA signed gets neither the login
    // nor the mail.
    dlk::test::writeFile(bundle, dlk::test::readFile(dir_ / "other.crt"));
    EXPECT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "tls", "b", nullptr, &cfg), -33);
    EXPECT_TRUE(anyContains(drainLog(), "Send Mail Error: "));
    // Still the one mail of the first send, so the second left nothing behind.
    EXPECT_EQ(server.mails().size(), 1u);
    // The environment belongs to the whole process, so later tests would otherwise look below a
    // directory that is removed with this one.
    unsetenv("DLK_ROOT");
}

TEST_F(SmtpSend, SendsThePasswordOnlyOverTlsUnlessPlainLoginIsAllowed) {
    SmtpServerOptions opt;
    opt.auth = std::string("device:") + kPassword;
    SmtpServer server(dir_, opt);  // offers no STARTTLS
    ASSERT_GT(server.port(), 0);
    const char* to[] = {"to@example.test", nullptr};
    SmtpConfig cfg = account(server.port());

    dlk::testhost::reset();  // the setting unset: plain login is not allowed
    EXPECT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "s", "b", nullptr, &cfg), -33);
    auto lines = drainLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("):Send Mail Error: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("offers no TLS"), std::string::npos) << lines[0];
    expectNoPassword(lines);
    auto commands = server.commands();
    // The missing AUTH below means something only if a session took place. Seeing EHLO rules out a
    // send that failed before it reached the server.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "EHLO"), commands.end())
        << "the server was never reached";
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "AUTH"), commands.end())
        << ::testing::PrintToString(commands);
    EXPECT_TRUE(server.mails().empty());

    // The same server and account are used again with only the setting changed, so the setting
    // alone decides between -33 and a delivered mail.
    dlk::testhost::setBool(kAllowPlainAuth, true);
    ASSERT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "s", "b", nullptr, &cfg), 0)
        << ::testing::PrintToString(drainLog());
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].tls);
    EXPECT_EQ(mails[0].user, "device");
}

}  // namespace
