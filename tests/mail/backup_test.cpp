// The log backup worker pass by pass with a chosen clock: items, archives,
// reports, their delivery by mail, and the producer that hands full log
// files to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

TEST_F(LogBackup, ArchivesAndReportsAKnownItemByteForByte) {
    startLog();
    std::string log = queueLog("812_ctrl_4.log", "line one\nline two\n", 4);

    auto reports = lg::runBackupPass(kNow);

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].archive.substr(reports[0].archive.rfind('/')), "/812_ctrl_4.log.gz");
    EXPECT_EQ(gunzip("812_ctrl_4.log.gz"), "line one\nline two\n");
    std::unique_ptr<char, decltype(&std::free)> md5(EvpMD5HashFile("812_ctrl_4.log.gz"),
                                                    &std::free);
    ASSERT_NE(md5, nullptr);
    EXPECT_EQ(reports[0].subject, "Log [ctrl]-[SERIAL-7]-[2026-12-20 22:45:00]");
    EXPECT_EQ(reports[0].body, expectedBody("4", "aa:bb:cc:dd:ee:ff", md5.get(), "0x0000011F",
                                            "2026-12-20 22:45:00"));
    EXPECT_TRUE(exists(log));
}

TEST(LogBackupRetry, WaitsOneTwoFourMinutesAndSoOnUpToHalfAnHour) {
    struct Case {
        std::uint32_t failures;
        std::time_t delay;
    };
    const Case cases[] = {{0, 0},   {1, 60},   {2, 120},  {3, 240},   {4, 480},
                          {5, 960}, {6, 1800}, {7, 1800}, {40, 1800}, {0xFFFFFFFFu, 1800}};
    for (const Case& c : cases) EXPECT_EQ(lg::retryDelay(c.failures), c.delay) << c.failures;
}

// A server that refuses the login: every failed send pushes the next try
// further out (1, 2, 4 ... 30 minutes); the item is never given up, however
// old or often tried, and once the account is right the next try mails it.
TEST_F(LogBackup, AFailedSendIsRetriedWithBackOffUntilItIsSent) {
    SmtpServer server(dir_, deviceLogin());
    ASSERT_GT(server.port(), 0);
    configureMail(server.port(), "not-the-password");
    startLog();
    lg::g_bEnMailBackup.store(1);
    std::string log = queueLog("812_ctrl_1.log", "content\n", 1);

    std::time_t now = kNow;
    std::vector<std::time_t> waits;
    for (int attempt = 0; attempt < 7; ++attempt) {
        auto reports = lg::runBackupPass(now);
        ASSERT_EQ(reports.size(), 1u) << "attempt " << attempt;
        lg::deliverReports(reports, now);
        std::time_t due = lg::nextBackupDue();
        waits.push_back(due - now);
        // Nothing is tried before the back-off ends.
        EXPECT_TRUE(lg::runBackupPass(due - 1).empty());
        now = due;
    }
    EXPECT_EQ(waits, (std::vector<std::time_t>{60, 120, 240, 480, 960, 1800, 1800}));
    EXPECT_EQ(dlk::testhost::calls("GZipFileCompress"), 1);
    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].reportCount, 7u);
    EXPECT_TRUE(exists(log));
    EXPECT_TRUE(server.mails().empty());

    // Ten hours later, the right password: sent, the item and its files go.
    now += 10 * 3600;
    configureMail(server.port());
    lg::prepareBackupWorker();
    lg::deliverReports(lg::runBackupPass(now), now);
    ASSERT_EQ(server.mails().size(), 1u);
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists(log));
    EXPECT_FALSE(exists("812_ctrl_1.log.gz"));
    EXPECT_EQ(lg::nextBackupDue(), 0);
}

// The waiting-files bound may remove an item after its report was made: its
// mail is not tried, the next report is still sent and nothing backs off (a
// back-off stops every mail for a minute while the bound goes on removing
// the oldest items).
TEST_F(LogBackup, AnItemRemovedAfterItsReportIsSkippedWithoutBackingOff) {
    SmtpServer server(dir_, deviceLogin());
    ASSERT_GT(server.port(), 0);
    configureMail(server.port());
    startLog();
    lg::g_bEnMailBackup.store(1);
    queueLog("812_ctrl_1.log", "first\n", 1);
    std::string second = queueLog("812_ctrl_2.log", "second\n", 2);
    auto reports = lg::runBackupPass(kNow);
    ASSERT_EQ(reports.size(), 2u);
    lg::removeItem(reports[0].key);

    lg::deliverReports(reports, kNow);

    ASSERT_EQ(server.mails().size(), 1u);
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists(second));
    EXPECT_EQ(lg::nextBackupDue(), 0);
}

TEST_F(LogBackup, RemovesEmptyItemsButKeepsOldOnes) {
    startLog();
    std::string old = queueLog("812_ctrl_1.log", "old\n", 1, kNow - 30 * 86400);
    lg::queueBackupItem(AT_FDCWD, "", 3, kNow);
    std::string young = queueLog("812_ctrl_5.log", "new\n", 5, kNow);

    auto reports = lg::runBackupPass(kNow);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].index, 1u);
    EXPECT_EQ(reports[1].index, 5u);
    EXPECT_EQ(lg::testing::backupItems().size(), 2u);
    EXPECT_EQ(gunzip("812_ctrl_1.log.gz"), "old\n");
    EXPECT_TRUE(exists(old));
    EXPECT_TRUE(exists(young));
}

TEST_F(LogBackup, RetriesAFailedCompressionAfterABackOff) {
    int attempts = 0;
    dlk::testhost::hooks().gzip = [&attempts](const char* src, const char* dst) {
        if (++attempts == 1) {
            writeFile(dst, "\x1f\x8b half");  // what a full disk leaves behind
            return -1;
        }
        return dlk::host::gzipFile(src, dst);
    };
    startLog();
    queueLog("812_ctrl_4.log", "retry me\n", 4);

    EXPECT_TRUE(lg::runBackupPass(kNow).empty());
    auto records = drainLogRecords();
    EXPECT_EQ(levelOf(records, "):Create Gzip File Error: 812_ctrl_4.log.gz\n"), LOG_Error);
    EXPECT_FALSE(exists("812_ctrl_4.log.gz"));
    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].reportCount, 0u);
    EXPECT_TRUE(items[0].gzFile.empty());

    // Tried again after the first step of the back-off, not at every pass.
    EXPECT_TRUE(lg::runBackupPass(kNow + 59).empty());
    auto reports = lg::runBackupPass(kNow + 60);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(gunzip("812_ctrl_4.log.gz"), "retry me\n");
}

TEST_F(LogBackup, ShowsAnEmptyChecksumAndTheDefaultMacWhenTheHostHasNone) {
    dlk::testhost::hooks().md5 = [](const char*) -> char* { return nullptr; };
    mac_ = "";
    startLog();
    DLK_EnableLogLevel(0x20, 1);
    queueLog("812_ctrl_9.log", "x\n", 9);

    auto reports = lg::runBackupPass(kNow);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body,
              expectedBody("9", "00:00:00:00:00:00", "", "0x0000013F", "2026-12-20 22:45:00"));
    EXPECT_EQ(lg::testing::backupItems().at(0).reportCount, 1u);
}

// The full files are queued by the log directory's descriptor: a module
// that changes its working directory between restarts still gets every
// file moved, archived and named in the directory of DLK_InitLOG.
TEST_F(LogBackup, WithMailDeliveryTheFullLogFileIsMovedAsideAndQueued) {
    configureMail(25);
    startLog();
    lg::g_bEnMailBackup.store(1);
    std::string logPath = lg::g_LogProcessInfo.logPath;
    const std::string logDir = dir_.path();
    std::string elsewhere = dir_ / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    {
        std::lock_guard lock(lg::g_logFileLock);
        ASSERT_TRUE(lg::writeLogLine("first full file\n"));
        lg::restartLogFile();
        ASSERT_EQ(chdir(elsewhere.c_str()), 0);
        ASSERT_TRUE(lg::writeLogLine("second full file\n"));
        lg::restartLogFile();
        ASSERT_TRUE(lg::writeLogLine("fresh\n"));
        lg::flushLogFile();
    }

    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].logPath, "812_ctrl_1.log");
    EXPECT_EQ(items[0].index, 1u);
    EXPECT_EQ(items[1].logPath, "812_ctrl_2.log");
    EXPECT_EQ(items[1].index, 2u);
    EXPECT_EQ(readFile(logDir + "/812_ctrl_1.log"), "first full file\n");
    EXPECT_EQ(readFile(logDir + "/812_ctrl_2.log"), "second full file\n");
    EXPECT_EQ(readFile(logDir + "/" + logPath), "fresh\n");

    auto reports = lg::runBackupPass(kNow);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(drainLogRecords().empty());
    EXPECT_EQ(gunzip(logDir + "/812_ctrl_1.log.gz"), "first full file\n");
    EXPECT_EQ(gunzip(logDir + "/812_ctrl_2.log.gz"), "second full file\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    ASSERT_EQ(chdir(logDir.c_str()), 0);
}

TEST_F(LogBackup, MailsEachReportWithItsArchiveWhenConfigured) {
    SmtpServer server(dir_, deviceLogin());
    ASSERT_GT(server.port(), 0);
    configureMail(server.port());
    startLog();
    lg::g_bEnMailBackup.store(1);
    queueLog("812_ctrl_4.log", "mailed\n", 4);

    auto reports = lg::runBackupPass(kNow);
    const std::string archive = readFile("812_ctrl_4.log.gz");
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
    EXPECT_FALSE(exists("812_ctrl_4.log.gz"));
    EXPECT_FALSE(exists("812_ctrl_4.log"));

    // With the flag off a report is only composed, and the item waits.
    lg::g_bEnMailBackup.store(0);
    queueLog("812_ctrl_5.log", "composed\n", 5);
    lg::deliverReports(lg::runBackupPass(kNow + 1), kNow + 1);
    EXPECT_TRUE(lg::runBackupPass(kNow + 2).empty());
    lg::deliverReports(lg::runBackupPass(kNow + 61), kNow + 61);
    EXPECT_EQ(server.mails().size(), 1u);
    EXPECT_EQ(lg::testing::backupItems().at(0).reportCount, 2u);
    EXPECT_TRUE(exists("812_ctrl_5.log"));
}

// Without mail delivery the full file becomes "<name>.1" (replacing an
// older one) and a fresh file takes the name; with KeepPrevious false it is
// emptied in place, as a log directory in RAM wants.
TEST_F(LogBackup, WithoutMailDeliveryTheFullLogFileIsKeptAsOneGenerationOrEmptied) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "KeepPrevious true" : "KeepPrevious false");
        dlk::testhost::setBool("Global.Log.KeepPrevious", keep);
        startLog();
        ASSERT_FALSE(lg::backupDeliveryConfigured());
        std::string logPath = lg::g_LogProcessInfo.logPath;
        int reader = open(logPath.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        struct stat before {};
        ASSERT_EQ(fstat(reader, &before), 0);
        {
            std::lock_guard lock(lg::g_logFileLock);
            ASSERT_TRUE(lg::writeLogLine("older file\n"));
            lg::restartLogFile();
            ASSERT_TRUE(lg::writeLogLine("full file\n"));
            lg::restartLogFile();
            ASSERT_TRUE(lg::writeLogLine("fresh\n"));
        }
        struct stat after {};
        ASSERT_EQ(stat(logPath.c_str(), &after), 0);
        EXPECT_EQ(readFile(logPath), "fresh\n");
        if (keep) {
            // The name holds a new file; the one before is the generation.
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_EQ(readFile(logPath + ".1"), "full file\n");
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_FALSE(exists(logPath + ".1"));
        }
        close(reader);
        EXPECT_TRUE(lg::testing::backupItems().empty());
        unlink((logPath + ".1").c_str());
    }
}

// A full disk: the archive of a moved-aside file cannot be written, so the
// item is given up at once, with its error and a line counting what it
// held, and its space is freed.
TEST_F(LogBackup, OnAFullDiskAnArchiveIsGivenUpAtOnce) {
    std::string mnt = dir_ / "small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the full-disk case is not exercised";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    ASSERT_EQ(chdir(mnt.c_str()), 0);
    startLog();
    // A moved-aside file of random bytes (gzip cannot shrink it) that leaves
    // no room for its archive.
    std::string noise(200 * 1024, '\0');
    unsigned seed = 7;
    for (char& c : noise) c = static_cast<char>(rand_r(&seed));
    noise += "\n";
    std::string log = queueLog("812_ctrl_3.log", noise, 3);
    const auto lines = std::count(noise.begin(), noise.end(), '\n');

    EXPECT_TRUE(lg::runBackupPass(kNow).empty());
    auto records = drainLogRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(levelOf(records, "):Create Gzip File Error: 812_ctrl_3.log.gz\n"), LOG_Error);
    // What was given up is counted.
    EXPECT_EQ(levelOf(records, "):1 Log Backup Items Removed Unmailed (" +
                                   std::to_string(noise.size()) + " Bytes, " +
                                   std::to_string(lines) + " Lines): No Space For The Archive\n"),
              LOG_Error);
    EXPECT_TRUE(lg::testing::backupItems().empty());
    EXPECT_FALSE(exists(log));
    EXPECT_FALSE(exists("812_ctrl_3.log.gz"));
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

TEST_F(LogBackup, AFailedOrUnconfiguredDeliveryStillCountsAsAReport) {
    SmtpServer server(dir_, deviceLogin());
    ASSERT_GT(server.port(), 0);
    configureMail(server.port(), "not-the-password");
    startLog();
    lg::g_bEnMailBackup.store(1);
    queueLog("812_ctrl_4.log", "refused\n", 4);

    lg::deliverReports(lg::runBackupPass(kNow), kNow);
    auto records = drainLogRecords();
    EXPECT_EQ(levelOf(records, "):Send Mail Error: "), LOG_Error);
    for (const auto& r : records) EXPECT_EQ(r.text.find("not-the-password"), std::string::npos);
    EXPECT_EQ(lg::testing::backupItems().at(0).reportCount, 1u);

    // Without a password the account is incomplete: nothing is sent, one
    // warning says why.
    dlk::testhost::setString("Global.Log.LogToEMail.Password", std::nullopt);
    lg::prepareBackupWorker();
    lg::deliverReports(lg::runBackupPass(kNow + 60), kNow + 60);
    lg::deliverReports(lg::runBackupPass(kNow + 180), kNow + 180);
    records = drainLogRecords();
    EXPECT_EQ(levelOf(records, "Log Mail Backup Without Mail Account"), LOG_Warn);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(server.mails().empty());
    // Still waiting, for a complete account.
    EXPECT_EQ(lg::testing::backupItems().at(0).reportCount, 3u);
    EXPECT_TRUE(exists("812_ctrl_4.log"));
}

}  // namespace

namespace {

// Bytes held by the items' files in the working directory.
std::uint64_t waitingBytes() {
    std::uint64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        const std::string name = e.path().filename().string();
        if (name.find("_ctrl_") != std::string::npos) total += e.file_size();
    }
    return total;
}

}  // namespace

// What waits is capped at 8 MiB: each item over it removes the oldest one,
// and one line counts what that one held.
TEST_F(LogBackup, WaitingFilesAreCappedOldestFirstWithALineCountingThem) {
    startLog();
    const std::string file = std::string(1023, 'l') + "\n";
    std::string mib;
    for (int i = 0; i < 1024; ++i) mib += file;
    for (std::uint32_t i = 1; i <= 12; ++i) {
        queueLog("812_ctrl_" + std::to_string(i) + ".log", mib, i);
        EXPECT_LE(waitingBytes(), lg::kWaitingLimit) << "item " << i;
    }
    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items.front().index, 5u);
    EXPECT_EQ(items.back().index, 12u);
    EXPECT_FALSE(exists("812_ctrl_4.log"));
    auto records = drainLogRecords();
    ASSERT_EQ(records.size(), 4u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, LOG_Error);
        EXPECT_NE(r.text.find("):1 Log Backup Items Removed Unmailed (1048576 Bytes, 1024 Lines): "
                              "Waiting Files Over 8 MiB, Oldest Removed\n"),
                  std::string::npos)
            << r.text;
    }
    // An archive counts too: made for a pass, it pushes out the oldest again.
    auto reports = lg::runBackupPass(kNow);
    EXPECT_LE(waitingBytes(), lg::kWaitingLimit);
    EXPECT_LT(lg::testing::backupItems().size(), 8u);
    EXPECT_FALSE(drainLogRecords().empty());
}

// A run that ends before its items were mailed leaves them to the next run:
// every item of a dead run is adopted, oldest first, and mailed with its
// contents; a run that still lives keeps its own.
TEST_F(LogBackup, TheNextRunTakesOverTheItemsOfADeadRunOnly) {
    SmtpServer server(dir_, deviceLogin());
    ASSERT_GT(server.port(), 0);
    configureMail(server.port());

    struct Run {
        pid_t pid;
        int done;  // reads one byte once the child queued its items
    };
    // A child that queues two items of its own, tells so, then dies by
    // SIGKILL (dead) or waits to be killed (alive).
    auto spawn = [&](bool die, const char* tag) -> Run {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            lg::g_LogProcessInfo.pid = static_cast<int>(getpid());
            std::strcpy(lg::g_LogProcessInfo.procName, "ctrl");
            for (int i = 1; i <= 2; ++i) {
                writeFile("full.log", std::string(tag) + " file " + std::to_string(i) + "\n");
                if (!lg::backupFullLogFile(AT_FDCWD, "full.log")) _exit(3);
            }
            char b = 'q';
            if (write(fds[1], &b, 1) != 1) _exit(4);
            if (die) raise(SIGKILL);
            for (;;) pause();
        }
        close(fds[1]);
        return {pid, fds[0]};
    };
    auto waitQueued = [](const Run& r) {
        char b = 0;
        EXPECT_EQ(read(r.done, &b, 1), 1);
        close(r.done);
    };
    Run dead = spawn(true, "dead");
    waitQueued(dead);
    int status = 0;
    ASSERT_EQ(waitpid(dead.pid, &status, 0), dead.pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    Run alive = spawn(false, "alive");
    waitQueued(alive);

    startLog();
    lg::g_bEnMailBackup.store(1);
    EXPECT_EQ(lg::adoptLeftoverBackups(AT_FDCWD, "ctrl"), 2u);
    auto items = lg::testing::backupItems();
    ASSERT_EQ(items.size(), 2u);
    const std::string d = std::to_string(dead.pid);
    EXPECT_EQ(items[0].logPath, d + "_ctrl_1.log");
    EXPECT_EQ(items[1].logPath, d + "_ctrl_2.log");
    EXPECT_EQ(items[0].pid, dead.pid);

    lg::deliverReports(lg::runBackupPass(kNow), kNow);
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(mails[i].attachments.size(), 1u);
        EXPECT_EQ(mails[i].attachments[0].name, d + "_ctrl_" + std::to_string(i + 1) + ".log.gz");
        EXPECT_NE(mails[i].html.find("<b>Process PID</b><br /></td><td>" + d + "<br />"),
                  std::string::npos);
    }
    EXPECT_FALSE(exists(d + "_ctrl_1.log"));
    // The living run's items are untouched; this run's next item comes after
    // the adopted indices.
    const std::string a = std::to_string(alive.pid);
    EXPECT_EQ(readFile(a + "_ctrl_1.log"), "alive file 1\n");
    EXPECT_EQ(readFile(a + "_ctrl_2.log"), "alive file 2\n");
    EXPECT_TRUE(lg::testing::backupItems().empty());
    writeFile("mine.log", "mine\n");
    ASSERT_TRUE(lg::backupFullLogFile(AT_FDCWD, "mine.log"));
    EXPECT_EQ(lg::testing::backupItems().at(0).index, 3u);

    kill(alive.pid, SIGKILL);
    waitpid(alive.pid, &status, 0);
    // Gone now, and mail backup is off in the run that finds them: they are
    // removed, with one line counting them.
    lg::g_bEnMailBackup.store(0);
    EXPECT_EQ(lg::adoptLeftoverBackups(AT_FDCWD, "ctrl"), 2u);
    drainLogRecords();
    lg::prepareBackupWorker();
    auto records = drainLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("):2 Log Backup Items Removed Unmailed (26 Bytes, 2 Lines): "
                                   "Left By An Earlier Run, Mail Backup Off\n"),
              std::string::npos)
        << records[0].text;
    EXPECT_FALSE(exists(a + "_ctrl_1.log"));
    EXPECT_EQ(lg::testing::backupItems().size(), 1u);
}
