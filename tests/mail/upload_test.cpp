// HttpPostLogFile: the packing script under DLK_ROOT leaves the archives a
// test wants, and a recording HTTP server on loopback shows the forms as
// they arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "dlk_inet.h"
#include "dlk_log.h"
#include "mail/upload_fixture.h"
#include "mail/upload_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_host.h"

namespace {

using dlk::test::anyContains;
using dlk::test::drainLog;
using dlk::test::exists;
using dlk::test::kFormOrder;
using dlk::test::LogUpload;
using dlk::test::readFile;
using dlk::test::RecordedUpload;
using dlk::test::TempDir;
using dlk::test::UploadServer;
using dlk::test::writeFile;

// Drives HttpPostLogFile against a local recording server and compares its return value, the
// recorded requests and the archives left on disk. A test points the upload address at its server
// and installs a packing script, which creates the archives during the call. When both exist, the
// temporary archive is sent before the NAND one; a successful upload deletes its archive and a
// failed one leaves it. This helper checks one recorded form, and its first assertion must pass
// before parts[0] is read. A failure there ends the helper, not the calling test.
void expectIdentityForm(const RecordedUpload& u, const std::string& archiveName,
                        const std::string& archiveBytes) {
    ASSERT_EQ(u.names(), kFormOrder);
    EXPECT_TRUE(u.parts[0].hasFilename);
    EXPECT_EQ(u.parts[0].filename, archiveName);
    EXPECT_EQ(u.parts[0].bytes, archiveBytes);
    for (std::size_t i = 1; i < u.parts.size(); ++i) EXPECT_FALSE(u.parts[i].hasFilename);
    // SetUp gives the test host these two identifiers, so the values here must change together
    // with the fixture.
    EXPECT_EQ(u.field("CPUID"), "CHIP-0042");
    EXPECT_EQ(u.field("SerialNumber"), "SERIAL-7");
    EXPECT_EQ(u.field("MAC"), "00:00:00:00:00:00");
    // With start position 0, rfind can match only at the beginning, so this is a prefix test; the
    // text after the prefix is left open.
    EXPECT_EQ(u.field("BuildTime").rfind("Build: ", 0), 0u);
    EXPECT_TRUE(
        std::regex_match(u.field("Datetime"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << u.field("Datetime");
}

TEST_F(LogUpload, ReturnsNoArchiveWhenTheScriptLeavesNone) {
    UploadServer server(dir_);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());

    EXPECT_EQ(HttpPostLogFile("{\"k\":1}"), -29);  // no script at all
    packScript(nullptr, nullptr);
    // This script holds only its interpreter line, so it runs and creates nothing, which gives the
    // same result as having no script.
    EXPECT_EQ(HttpPostLogFile("{\"k\":1}"), -29);  // a script that packs nothing
    EXPECT_TRUE(server.uploads().empty());
}

TEST_F(LogUpload, UploadsTheOnlyArchiveWithTheFormAndDeletesIt) {
    UploadServer server(dir_);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    // The explicit length keeps the embedded zero bytes: 4 + 4 + 1 + 7 = 16 bytes, and the
    // literal's terminating zero makes 17.
    std::string bytes("\x1f\x8b\x08\x00nand\0archive", 17);
    packScript(nullptr, bytes.c_str());
    // packScript took a C string, so its copy stopped at the first zero byte, after 3 bytes.
    // Writing the source file again supplies all 17; the script copies it only when it runs, so
    // the upload carries the full content.
    writeFile(dir_ / "src/nand.bin", bytes);

    EXPECT_EQ(HttpPostLogFile("{\"reason\":\"user\"}"), 0);

    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/log");
    expectIdentityForm(uploads[0], "backuplog_nand.tar.gz", bytes);
    EXPECT_EQ(uploads[0].field("content"), "{\"reason\":\"user\"}");
    EXPECT_FALSE(exists(nandArchive_));
    EXPECT_TRUE(anyContains(
        drainLog(), "):Upload Log Data [" + nandArchive_ + "] To Server [" + server.url() + "]\n"));
}

TEST_F(LogUpload, TriesBothArchivesAndKeepsTheOneThatFailed) {
    UploadServer server(dir_, /*dropFirst=*/1);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    packScript("tmp-archive", "nand-archive");

    // The flash archive was taken, the temporary one was not: the call
    // reports that failure rather than 0.
    EXPECT_EQ(HttpPostLogFile(nullptr), -34);

    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[0].dropped);
    expectIdentityForm(uploads[0], "backuplog.tar.gz", "tmp-archive");
    expectIdentityForm(uploads[1], "backuplog_nand.tar.gz", "nand-archive");
    EXPECT_TRUE(exists(tmpArchive_));
    EXPECT_FALSE(exists(nandArchive_));
    auto records = dlk::test::drainLogRecords();
    EXPECT_EQ(dlk::test::levelOf(records, "Upload Log Data [" + tmpArchive_ + "]"), LOG_Error);
    EXPECT_EQ(dlk::test::levelOf(records, "Upload Log Data [" + nandArchive_ + "]"), LOG_Debug);
}

TEST_F(LogUpload, ReturnsTheLastFailureWhenNoUploadSucceeds) {
    UploadServer server(dir_, /*dropFirst=*/2);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    packScript("tmp-archive", "nand-archive");

    EXPECT_EQ(HttpPostLogFile("{}"), -34);
    EXPECT_EQ(server.uploads().size(), 2u);
    EXPECT_TRUE(exists(tmpArchive_));
    EXPECT_TRUE(exists(nandArchive_));

    // Only the temporary archive, refused: its failure is the result.
    unlink(nandArchive_.c_str());
    // The new script no longer packs a NAND archive, but it would not remove the one kept from the
    // failed call either, hence the unlink before it.
    packScript("tmp-archive", nullptr);
    dlk::testhost::setServerAddr(
        4, "http://127.0.0.1:" + std::to_string(dlk::test::closedLoopbackPort()) + "/log");
    EXPECT_EQ(HttpPostLogFile("{}"), -34);
    EXPECT_TRUE(exists(tmpArchive_));
}

TEST_F(LogUpload, SendsShortContentAsAnEmptyObjectAndCutsLongContent) {
    UploadServer server(dir_);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    packScript("tmp-archive", nullptr);
    // The fill character is overwritten by the loop. A repeating alphabet makes the cut visible by
    // position as well as by length: the last byte kept, at index 1022, is 'i', since 1022 % 26 is
    // 8.
    std::string longText(2000, 'c');
    for (std::size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + i % 26);
    // Content shorter than two characters is replaced by {}, two characters pass unchanged, and
    // 2000 are cut to the first 1023.
    struct {
        const char* content;
        std::string sent;
    } cases[] = {
        {nullptr, "{}"},
        {"", "{}"},
        {"x", "{}"},
        {"ab", "ab"},
        {longText.c_str(), longText.substr(0, 1023)},
    };
    // Each successful call deletes the archive and the next one runs the script again, so a single
    // packScript serves all the cases. Requests are recorded in call order, which lets the loop
    // below pair them by index.
    for (const auto& c : cases) EXPECT_EQ(HttpPostLogFile(c.content), 0);

    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), std::size(cases));
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        EXPECT_EQ(uploads[i].names(), kFormOrder);
        EXPECT_EQ(uploads[i].field("content"), cases[i].sent) << "case " << i;
    }
}

// A server that answers but refuses (a status outside 2xx) has not taken
// the archives: both stay for the next call, and the failure is returned.
TEST_F(LogUpload, KeepsTheArchivesAServerRefusedAndReturnsTheFailure) {
    UploadServer server(dir_, 0, 500);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    writeFile(dir_ / "probe.bin", "probe");
    // The upload itself must report the refusal; HttpPostLogFile relies on it.
    ASSERT_NE(InetHttpUploadFileSync(server.url().c_str(), (dir_ / "probe.bin").c_str(), nullptr),
              0)
        << "a 500 reply was reported as a successful upload";
    packScript("tmp-archive", "nand-archive");

    EXPECT_EQ(HttpPostLogFile("{}"), -22);
    EXPECT_TRUE(exists(tmpArchive_));
    EXPECT_TRUE(exists(nandArchive_));
    auto records = dlk::test::drainLogRecords();
    EXPECT_EQ(dlk::test::levelOf(records, "Upload Log Data [" + tmpArchive_ + "]"), LOG_Error);
    EXPECT_EQ(dlk::test::levelOf(records, "Upload Log Data [" + nandArchive_ + "]"), LOG_Error);
}

// The module's standard streams during one call: its output and errors go
// to files, its input comes from a pipe holding one line.
class ModuleStreams {
public:
    explicit ModuleStreams(const std::string& dir)
        : out_(dir + "/module.out"), err_(dir + "/module.err") {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : {0, 1, 2}) saved_[fd] = dup(fd);
        int in[2];
        if (pipe(in) == 0) {
            (void)!write(in[1], "module input\n", 13);
            close(in[1]);
            dup2(in[0], 0);
            close(in[0]);
        }
        redirect(out_, 1);
        redirect(err_, 2);
    }
    ~ModuleStreams() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : {0, 1, 2}) {
            dup2(saved_[fd], fd);
            close(saved_[fd]);
        }
    }
    ModuleStreams(const ModuleStreams&) = delete;
    ModuleStreams& operator=(const ModuleStreams&) = delete;
    std::string written() const { return readFile(out_) + readFile(err_); }

private:
    static void redirect(const std::string& path, int fd) {
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, fd);
        close(file);
    }
    std::string out_, err_;
    int saved_[3] = {-1, -1, -1};
};

// Nothing the packing script writes reaches the module's standard output or
// error, and it never reads the module's input: how it ended and what it
// wrote come back as one log line, an error when it failed. A process it
// leaves running does not hold the call.
TEST_F(LogUpload, KeepsThePackingScriptOffTheModulesStandardStreams) {
    UploadServer server(dir_);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    const std::string script = root_ + "/usr/sbin/backuplocalfiles.sh";
    const std::string shown = "):Log Pack Script [" + script + "]";
    const std::string pidFile = dir_ / "background.pid";
    struct Case {
        const char* name;
        const char* body;  // appended to a script that packs the temporary archive; null: no script
        int result;
        int level;
        std::string line;  // the end of the log line after the script's name
    };
    const Case cases[] = {
        {"no script", nullptr, -29, LOG_Error, " Exit Status 127: "},
        {"fails, writing both streams", "echo packing; echo 'tar: no such dir' >&2; exit 3\n", 0,
         LOG_Error, " Exit Status 3: packing | tar: no such dir\n"},
        {"succeeds, saying something", "echo 'tar: Removing leading /' >&2\n", 0, LOG_Debug,
         ": tar: Removing leading /\n"},
        {"reads its input", "read line; echo \"read [$line]\"; exit 1\n", 0, LOG_Error,
         " Exit Status 1: read []\n"},
        {"leaves a process running", "sleep 1000 & echo $! > background.pid\necho done\n", 0,
         LOG_Debug, ": done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(script.c_str());
        if (c.body != nullptr) {
            packScript("tmp-archive", nullptr);
            std::ofstream(script, std::ios::app) << "cd '" << dir_.path() << "'\n" << c.body;
        }
        int result = 0;
        std::string written;
        {
            ModuleStreams streams(dir_.path());
            result = HttpPostLogFile("{}");
            written = streams.written();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(written, "") << "the script wrote on the module's streams";
        auto records = dlk::test::drainLogRecords();
        int level = -1;
        std::string line;
        for (const auto& r : records) {
            if (r.text.find(shown) == std::string::npos) continue;
            level = r.level;
            line = r.text.substr(r.text.find(shown) + shown.size());
        }
        EXPECT_EQ(level, c.level);
        if (c.line.back() == '\n') {
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
            EXPECT_NE(line.find("not found"), std::string::npos) << line;
        }
    }
    std::ifstream in(pidFile);
    pid_t left = 0;
    ASSERT_TRUE(in >> left);
    EXPECT_EQ(kill(left, SIGKILL), 0);  // the script's process, still running
}

// DLK_ROOT is outside text: a root holding shell syntax names a directory,
// it never becomes commands of the packing script's command line.
TEST_F(LogUpload, RunsThePackingScriptUnderARootHoldingShellSyntaxWithoutRunningIt) {
    UploadServer server(dir_);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    const std::string marker = dir_ / "injected";
    for (std::string root :
         {dir_ / "r;touch injected;x", dir_ / "r$(touch injected)", dir_ / "r `touch injected`"}) {
        root_ = root;
        setenv("DLK_ROOT", root_.c_str(), 1);
        tmpArchive_ = root_ + "/tmp/backuplog.tar.gz";
        nandArchive_ = root_ + "/mnt/UDISK/backuplog_nand.tar.gz";
        std::filesystem::create_directories(root_ + "/usr/sbin");
        packScript("tmp-archive", nullptr);

        EXPECT_EQ(HttpPostLogFile("{}"), 0) << root;  // the script ran, its archive went up
        EXPECT_FALSE(exists(marker)) << root;
        EXPECT_FALSE(exists(tmpArchive_)) << root;
    }
    EXPECT_EQ(server.uploads().size(), 3u);
}

}  // namespace
