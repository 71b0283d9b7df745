// HttpPostLogFile: the packing script under DLK_ROOT leaves the archives a
// test wants, and a recording HTTP server on loopback shows the forms as
// they arrive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "dlk_log.h"
#include "mail/log_capture.h"
#include "mail/temp_dir.h"
#include "mail/upload_server.h"
#include "support/test_host.h"

namespace {

using dlk::test::anyContains;
using dlk::test::drainLog;
using dlk::test::exists;
using dlk::test::readFile;
using dlk::test::RecordedUpload;
using dlk::test::TempDir;
using dlk::test::UploadServer;
using dlk::test::writeFile;

const std::vector<std::string> kFormOrder = {"file",      "CPUID",        "MAC",      "Version",
                                             "BuildTime", "SerialNumber", "Datetime", "content"};

class LogUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        root_ = dir_ / "root";
        setenv("DLK_ROOT", root_.c_str(), 1);
        tmpArchive_ = root_ + "/tmp/backuplog.tar.gz";
        nandArchive_ = root_ + "/mnt/UDISK/backuplog_nand.tar.gz";
        // The log service writes its file into the working directory.
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        dlk::testhost::setCpuIds("CHIP-0042", "SERIAL-7");
        DLK_InitLOG("ctrl", 0, 1);
        drainLog();
    }
    void TearDown() override { unsetenv("DLK_ROOT"); }

    // The packing script: each call copies the prepared archive bytes (if
    // any) to the archive paths, as the device's script packs fresh ones.
    void packScript(const char* tmpBytes, const char* nandBytes) {
        std::string script = "#!/bin/sh\n";
        if (tmpBytes != nullptr) {
            writeFile(dir_ / "src/tmp.bin", tmpBytes);
            script += "mkdir -p '" + root_ + "/tmp' && cp '" + dir_ / "src/tmp.bin" + "' '" +
                      tmpArchive_ + "'\n";
        }
        if (nandBytes != nullptr) {
            writeFile(dir_ / "src/nand.bin", nandBytes);
            script += "mkdir -p '" + root_ + "/mnt/UDISK' && cp '" + dir_ / "src/nand.bin" + "' '" +
                      nandArchive_ + "'\n";
        }
        std::string path = root_ + "/usr/sbin/backuplocalfiles.sh";
        writeFile(path, script);
        chmod(path.c_str(), 0755);
    }

    TempDir dir_;
    std::string root_, tmpArchive_, nandArchive_;
};

void expectIdentityForm(const RecordedUpload& u, const std::string& archiveName,
                        const std::string& archiveBytes) {
    ASSERT_EQ(u.names(), kFormOrder);
    EXPECT_TRUE(u.parts[0].hasFilename);
    EXPECT_EQ(u.parts[0].filename, archiveName);
    EXPECT_EQ(u.parts[0].bytes, archiveBytes);
    for (std::size_t i = 1; i < u.parts.size(); ++i) EXPECT_FALSE(u.parts[i].hasFilename);
    EXPECT_EQ(u.field("CPUID"), "CHIP-0042");
    EXPECT_EQ(u.field("SerialNumber"), "SERIAL-7");
    EXPECT_EQ(u.field("MAC"), "00:00:00:00:00:00");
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
    EXPECT_EQ(HttpPostLogFile("{\"k\":1}"), -29);  // a script that packs nothing
    EXPECT_TRUE(server.uploads().empty());
}

TEST_F(LogUpload, UploadsTheOnlyArchiveWithTheFormAndDeletesIt) {
    UploadServer server(dir_);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    std::string bytes("\x1f\x8b\x08\x00nand\0archive", 17);
    packScript(nullptr, bytes.c_str());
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

    EXPECT_EQ(HttpPostLogFile(nullptr), 0);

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
    std::string longText(2000, 'c');
    for (std::size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + i % 26);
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
    for (const auto& c : cases) EXPECT_EQ(HttpPostLogFile(c.content), 0);

    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), std::size(cases));
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        EXPECT_EQ(uploads[i].names(), kFormOrder);
        EXPECT_EQ(uploads[i].field("content"), cases[i].sent) << "case " << i;
    }
}

}  // namespace
