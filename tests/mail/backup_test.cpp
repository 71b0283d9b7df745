// The log backup worker pass by pass with a chosen clock: items, archives,
// reports, their delivery by mail, and the producer that hands full log
// files to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "dlk_log.h"
#include "host/file_ops.h"
#include "log/log_backup.h"
#include "log/log_file.h"
#include "log/log_state.h"
#include "mail/backup_fixture.h"
#include "mail/smtp_server.h"

namespace {

namespace lg = dlk::log;
using dlk::test::drainLogRecords;
using dlk::test::exists;
using dlk::test::expectedBody;
using dlk::test::gunzip;
using dlk::test::kNow;
using dlk::test::kPassword;
using dlk::test::levelOf;
using dlk::test::LogBackup;
using dlk::test::readFile;
using dlk::test::SmtpServer;
using dlk::test::SmtpServerOptions;
using dlk::test::writeFile;

// Checks how queued log files become gzip archives, HTML reports and mails, and when their files
// are deleted. Items enter through queueLog or restartLogFile and stay in a list kept between
// passes; runBackupPass compresses them and returns the reports, and deliverReports mails those.
// An item leaves the list after three reports, at an age of one hour, after a successful mail, or
// when a full disk leaves no room for its archive. startLog reads the MAC text and the mail
// account, so a case that changes them does so first or has them read again.
TEST_F(LogBackup, ArchivesAndReportsAKnownItemByteForByte) {
    startLog();
    std::string log = queueLog("ctrl_812.log.4", "line one\nline two\n", 4);

    auto reports = lg::runBackupPass(kNow);

    ASSERT_EQ(reports.size(), 1u);
    // The name comes from the pid, the process name and the item's index, not from the log file's
    // own name.
    EXPECT_EQ(reports[0].archive, "./812_ctrl_4.log.gz");
    EXPECT_EQ(gunzip("./812_ctrl_4.log.gz"), "line one\nline two\n");
    // The checksum row covers the archive, not the log file. The returned string is released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> md5(EvpMD5HashFile("./812_ctrl_4.log.gz"),
                                                    &std::free);
    ASSERT_NE(md5, nullptr);
    EXPECT_EQ(reports[0].subject, "Log [ctrl]-[SERIAL-7]-[2026-12-20 22:45:00]");
    EXPECT_EQ(reports[0].body, expectedBody("4", "aa:bb:cc:dd:ee:ff", md5.get(), "0x0000011F",
                                            "2026-12-20 22:45:00"));
    EXPECT_TRUE(exists(log));
}

TEST_F(LogBackup, ReportsThreeTimesThenRemovesTheFileAndTheArchive) {
    startLog();
    std::string log = queueLog("ctrl_812.log.1", "content\n", 1);

    for (int pass = 0; pass < 3; ++pass) {
        auto reports = lg::runBackupPass(kNow + pass);
        ASSERT_EQ(reports.size(), 1u) << "pass " << pass;
        EXPECT_EQ(reports[0].archive, "./812_ctrl_1.log.gz");
        auto items = lg::testing::backupItems();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].reportCount, static_cast<std::uint32_t>(pass + 1));
    }
    // The first pass made the archive and the later two reused it.
    EXPECT_EQ(dlk::testhost::calls("GZipFileCompress"), 1);

    // The fourth pass finds three reports already made, so it deletes the item and both files and
    // reports nothing.
    EXPECT_TRUE(lg::runBackupPass(kNow + 3).empty());
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists(log));
    EXPECT_FALSE(exists("./812_ctrl_1.log.gz"));
}

TEST_F(LogBackup, RemovesStaleAndEmptyItemsWithoutAReport) {
    startLog();
    // The limit is inclusive: an age of 3600 seconds is stale, 3599 is not.
    std::string stale = queueLog("stale.log", "old\n", 1, kNow - 3600);
    std::string young = queueLog("young.log", "new\n", 2, kNow - 3599);
    lg::queueBackupItem("", 3, kNow);
    std::string archived = queueLog("archived.log", "kept an hour\n", 5, kNow);

    auto reports = lg::runBackupPass(kNow);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].index, 2u);
    EXPECT_EQ(reports[1].index, 5u);
    EXPECT_FALSE(exists(stale));
    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].index, 2u);
    EXPECT_EQ(items[1].index, 5u);

    // An hour after queueing, an archived item goes with both its files.
    ASSERT_TRUE(exists("./812_ctrl_5.log.gz"));
    // By now young.log is 7199 seconds old and archived.log exactly 3600; both go although each
    // was reported only once.
    EXPECT_TRUE(lg::runBackupPass(kNow + 3600).empty());
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists(young));
    EXPECT_FALSE(exists(archived));
    EXPECT_FALSE(exists("./812_ctrl_5.log.gz"));
    EXPECT_FALSE(exists("./812_ctrl_2.log.gz"));
}

TEST_F(LogBackup, RetriesAFailedCompressionOnTheNextPass) {
    int attempts = 0;
    dlk::testhost::hooks().gzip = [&attempts](const char* src, const char* dst) {
        if (++attempts == 1) {
            writeFile(dst, "\x1f\x8b half");  // what a full disk leaves behind
            return -1;
        }
        return dlk::host::gzipFile(src, dst);
    };
    startLog();
    queueLog("ctrl_812.log.4", "retry me\n", 4);

    EXPECT_TRUE(lg::runBackupPass(kNow).empty());
    auto records = drainLogRecords();
    EXPECT_EQ(levelOf(records, "):Create Gzip File Error: ./812_ctrl_4.log.gz\n"), LOG_Error);
    // The partial file is removed and gzFile stays empty, which leaves the item to be compressed
    // afresh; the failure uses up none of its three reports.
    EXPECT_FALSE(exists("./812_ctrl_4.log.gz"));
    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].reportCount, 0u);
    EXPECT_TRUE(items[0].gzFile.empty());

    auto reports = lg::runBackupPass(kNow + 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(gunzip("./812_ctrl_4.log.gz"), "retry me\n");
}

TEST_F(LogBackup, ShowsAnEmptyChecksumAndTheDefaultMacWhenTheHostHasNone) {
    dlk::testhost::hooks().md5 = [](const char*) -> char* { return nullptr; };
    // Set before startLog, which is when the MAC text is read; an empty answer gives the all-zero
    // default.
    mac_ = "";
    startLog();
    // Adds bit 0x20 to the default mask: 0x11F becomes 0x13F in the report.
    DLK_EnableLogLevel(0x20, 1);
    queueLog("ctrl_812.log.9", "x\n", 9);

    auto reports = lg::runBackupPass(kNow);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body,
              expectedBody("9", "00:00:00:00:00:00", "", "0x0000013F", "2026-12-20 22:45:00"));
    EXPECT_EQ(lg::testing::backupItems().at(0).reportCount, 1u);
}

TEST_F(LogBackup, WithMailDeliveryTheFullLogFileIsMovedAsideAndQueued) {
    // Without a mail account the full file would be emptied in place. This case only composes
    // reports, so no server has to listen on port 25.
    configureMail(25);
    startLog();
    lg::g_bEnMailBackup.store(1);
    std::string logPath = lg::g_LogProcessInfo.logPath;
    {
        std::lock_guard lock(lg::g_logFileLock);
        ASSERT_TRUE(lg::writeLogLine("first full file\n"));
        lg::restartLogFile();
        ASSERT_TRUE(lg::writeLogLine("second full file\n"));
        lg::restartLogFile();
        ASSERT_TRUE(lg::writeLogLine("fresh\n"));
        lg::flushLogFile();
    }

    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 2u);
    // Each restart takes the next number for both the suffix and the index, so a second full file
    // does not replace a first one still waiting.
    EXPECT_EQ(items[0].logPath, logPath + ".1");
    EXPECT_EQ(items[0].index, 1u);
    EXPECT_EQ(items[1].logPath, logPath + ".2");
    EXPECT_EQ(items[1].index, 2u);
    EXPECT_EQ(readFile(items[0].logPath), "first full file\n");
    EXPECT_EQ(readFile(items[1].logPath), "second full file\n");
    EXPECT_EQ(readFile(logPath), "fresh\n");

    auto reports = lg::runBackupPass(kNow);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(gunzip("./812_ctrl_1.log.gz"), "first full file\n");
    EXPECT_EQ(gunzip("./812_ctrl_2.log.gz"), "second full file\n");
}

TEST_F(LogBackup, MailsEachReportWithItsArchiveWhenConfigured) {
    SmtpServerOptions opt;
    opt.auth = std::string("device:") + kPassword;
    SmtpServer server(dir_, opt);
    ASSERT_GT(server.port(), 0);
    configureMail(server.port());
    startLog();
    lg::g_bEnMailBackup.store(1);
    queueLog("ctrl_812.log.4", "mailed\n", 4);

    auto reports = lg::runBackupPass(kNow);
    // Read now, because a successful delivery deletes the archive.
    const std::string archive = readFile("./812_ctrl_4.log.gz");
    lg::deliverReports(reports);

    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].user, "device");
    EXPECT_EQ(mails[0].mailFrom, "ctrl@example.test");
    EXPECT_EQ(mails[0].rcpt, std::vector<std::string>{"logs@example.test"});
    EXPECT_EQ(mails[0].header("Subject"), "Log [ctrl]-[SERIAL-7]-[2026-12-20 22:45:00]");
    EXPECT_EQ(mails[0].html, reports[0].body);
    ASSERT_EQ(mails[0].attachments.size(), 1u);
    EXPECT_EQ(mails[0].attachments[0].name, "812_ctrl_4.log.gz");
    EXPECT_EQ(mails[0].attachments[0].bytes, archive);

    // Mailed once: the item and its files are gone.
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists("./812_ctrl_4.log.gz"));
    EXPECT_FALSE(exists("./ctrl_812.log.4"));

    // With the flag off a report is only composed.
    lg::g_bEnMailBackup.store(0);
    queueLog("ctrl_812.log.5", "composed\n", 5);
    // Two passes with the flag off raise the count to 2 and keep the item, while the server still
    // holds only the earlier mail.
    lg::deliverReports(lg::runBackupPass(kNow + 1));
    lg::deliverReports(lg::runBackupPass(kNow + 2));
    EXPECT_EQ(server.mails().size(), 1u);
    EXPECT_EQ(lg::testing::backupItems().at(0).reportCount, 2u);
}

// The counterpart of the moved-aside case: with no account set, restartLogFile empties the file
// under its own name, so no numbered copy appears and nothing is queued for the worker.
TEST_F(LogBackup, WithoutMailDeliveryTheFullLogFileIsEmptiedInPlace) {
    startLog();
    ASSERT_FALSE(lg::backupDeliveryConfigured());
    std::string logPath = lg::g_LogProcessInfo.logPath;
    int reader = open(logPath.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ASSERT_EQ(fstat(reader, &before), 0);
    {
        std::lock_guard lock(lg::g_logFileLock);
        ASSERT_TRUE(lg::writeLogLine("full file\n"));
        lg::restartLogFile();
        ASSERT_TRUE(lg::writeLogLine("fresh\n"));
    }
    // The same file, emptied: a reader that follows it goes on reading.
    struct stat after {};
    ASSERT_EQ(fstat(reader, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(logPath), "fresh\n");
    close(reader);
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists(logPath + ".1"));
}

// A full disk: the archive of a moved-aside file cannot be written, so the
// item is given up at once with one error line, and its space is freed.
TEST_F(LogBackup, OnAFullDiskAnArchiveIsGivenUpAtOnce) {
    std::string mnt = dir_ / "small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // Mounting needs privileges that a test run may lack, so a refusal skips the case instead of
    // failing it.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the full-disk case is not exercised";
    }
    // Unmounts on every way out of the test, including an ASSERT that returns early. MNT_DETACH
    // lets this succeed while the working directory or an open log file is still on the mount.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // Entered before startLog so that the relative paths of the log and its archive fall on the
    // small disk.
    ASSERT_EQ(chdir(mnt.c_str()), 0);
    startLog();
    // A moved-aside file of random bytes (gzip cannot shrink it) that leaves
    // no room for its archive.
    std::string noise(200 * 1024, '\0');
    // A fixed seed gives the same bytes in each run. They fill 200 of the 256 KiB, leaving at most
    // 56 for an archive of about 200.
    unsigned seed = 7;
    for (char& c : noise) c = static_cast<char>(rand_r(&seed));
    std::string log = queueLog("ctrl_812.log.3", noise, 3);

    EXPECT_TRUE(lg::runBackupPass(kNow).empty());
    auto records = drainLogRecords();
    EXPECT_EQ(levelOf(records, "):Create Gzip File Error: ./812_ctrl_3.log.gz\n"), LOG_Error);
    EXPECT_EQ(records.size(), 1u);
    // Unlike the failed compression above, which keeps its item for a retry, this failure drops
    // the item and its log file in the same pass.
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists(log));
    EXPECT_FALSE(exists("./812_ctrl_3.log.gz"));
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

TEST_F(LogBackup, AFailedOrUnconfiguredDeliveryStillCountsAsAReport) {
    SmtpServerOptions opt;
    opt.auth = std::string("device:") + kPassword;
    SmtpServer server(dir_, opt);
    ASSERT_GT(server.port(), 0);
    configureMail(server.port(), "not-the-password");
    startLog();
    lg::g_bEnMailBackup.store(1);
    queueLog("ctrl_812.log.4", "refused\n", 4);

    lg::deliverReports(lg::runBackupPass(kNow));
    auto records = drainLogRecords();
    EXPECT_EQ(levelOf(records, "):Send Mail Error: "), LOG_Error);
    // The error line must not carry the password into the log.
    for (const auto& r : records) EXPECT_EQ(r.text.find("not-the-password"), std::string::npos);
    // Counting failures too bounds the retries: a server that keeps refusing cannot hold an item
    // beyond three reports.
    EXPECT_EQ(lg::testing::backupItems().at(0).reportCount, 1u);

    // Without a password the account is incomplete: nothing is sent, one
    // warning says why.
    dlk::testhost::setString("Global.Log.LogToEMail.Password", std::nullopt);
    // Reads the account again; otherwise the worker would go on with the one startLog read.
    lg::prepareBackupWorker();
    lg::deliverReports(lg::runBackupPass(kNow + 1));
    lg::deliverReports(lg::runBackupPass(kNow + 2));
    records = drainLogRecords();
    EXPECT_EQ(levelOf(records, "Log Mail Backup Without Mail Account"), LOG_Warn);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(server.mails().empty());
    // The refused mail and the two unsent ones make three reports, so the item is removed though
    // nothing was ever mailed.
    EXPECT_TRUE(lg::runBackupPass(kNow + 3).empty());
    EXPECT_TRUE(lg::testing::backupItems().empty());
}

}  // namespace
