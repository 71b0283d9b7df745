// The log backup with its real threads: the output thread filling the log
// file, and the worker started by the log service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Framework/Network/smtp.h"
#include "dlk_log.h"
#include "log/log_backup.h"
#include "log/log_file.h"
#include "log/log_output.h"
#include "log/log_queue.h"
#include "log/log_state.h"
#include "log/log_testing.h"
#include "mail/backup_fixture.h"
#include "mail/smtp_server.h"
#include "support/run_until.h"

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
using dlk::test::StallingSmtpServer;
using dlk::test::writeFile;

// With mail delivery configured the output thread moves every full file
// aside: every line is found exactly once, in order, across the backed-up
// files and the current one.
TEST_F(LogBackup, NoLineIsLostWhenTheOutputThreadFillsTheFileWithMailDelivery) {
    configureMail(25);
    startLog();
    lg::g_bEnMailBackup.store(1);
    ASSERT_TRUE(lg::backupDeliveryConfigured());
    lg::setQueueLimit(std::size_t{64} << 20);  // every line waits in the queue at once
    constexpr int kLines = 12000;
    struct Progress {
        std::mutex m;
        std::condition_variable cv;
        std::uint32_t pos = 0;
    } progress;
    lg::testing::setBatchObserver(
        [](std::uint32_t pos, void* ctx) {
            auto* p = static_cast<Progress*>(ctx);
            std::lock_guard lock(p->m);
            p->pos = pos;
            p->cv.notify_all();
        },
        &progress);
    std::uint32_t start = lg::g_LogRdPos.load();
    std::string filler(80, 'f');
    for (int i = 0; i < kLines; ++i) {
        char text[128];
        std::snprintf(text, sizeof text, "line %06d %s\n", i, filler.c_str());
        DLK_LogStrWithoutPrint(LOG_Debug, text);
    }
    lg::startOutputThread();
    {
        std::unique_lock lock(progress.m);
        progress.cv.wait(lock, [&] { return progress.pos >= start + kLines; });
    }
    lg::testing::setBatchObserver(nullptr, nullptr);

    auto items = lg::testing::backupItems();
    ASSERT_GE(items.size(), 1u);
    std::string all;
    for (const auto& item : items) {
        std::string part = readFile(item.logPath);
        EXPECT_GT(part.size(), 0xFFFFFu);
        all += part;
    }
    {
        std::lock_guard lock(lg::g_logFileLock);
        lg::flushLogFile();
    }
    all += readFile(lg::g_LogProcessInfo.logPath);
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
        char needle[32];
        std::snprintf(needle, sizeof needle, "line %06d ", i);
        std::size_t found = all.find(needle, at);
        ASSERT_NE(found, std::string::npos) << needle;
        at = found + 1;
    }
}

// The real worker thread, started by the log service: an item is reported
// and mailed once, then removed with its files.
TEST_F(LogBackup, TheWorkerStartedByTheLogServiceMailsAndRemovesAnItem) {
    SmtpServer server(dir_, deviceLogin());
    ASSERT_GT(server.port(), 0);
    configureMail(server.port());
    startLog();
    lg::g_bEnMailBackup.store(1);
    std::string log = queueLog("812_ctrl_7.log", "worker\n", 7, std::time(nullptr));

    ASSERT_EQ(DLK_RunLogService(), 0);
    dlk::test::waitUntil(
        "the worker's end of the item", [] { return lg::testing::backupItems().empty(); },
        std::chrono::seconds(30), std::chrono::milliseconds(50));

    EXPECT_FALSE(exists(log));
    EXPECT_FALSE(exists("812_ctrl_7.log.gz"));
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    for (const auto& m : mails) {
        ASSERT_EQ(m.attachments.size(), 1u);
        EXPECT_EQ(m.attachments[0].name, "812_ctrl_7.log.gz");
    }
}

// A server that accepts the connection and never answers, while the log
// fills one file after another: the worker waits in its send, the files
// waiting never hold more than the cap, every byte offered is either
// waiting or counted in a removal line, and after the failed send the next
// try waits a minute.
TEST_F(LogBackup, AServerThatNeverAnswersLeavesWhatWaitsBoundedAndCounted) {
    StallingSmtpServer server(dir_, "greeting");
    ASSERT_GT(server.port(), 0);
    dlk::net::testing::setTimeouts(3, 2, 3);
    configureMail(server.port());
    startLog();
    lg::g_bEnMailBackup.store(1);
    const std::string mib = [] {
        std::string line(99, 'm');
        line += '\n';
        std::string out;
        while (out.size() < (1u << 20)) out += line;
        return out;
    }();
    auto waitingBytes = [] {
        std::uint64_t total = 0;
        for (const auto& e : std::filesystem::directory_iterator(".")) {
            if (e.path().filename().string().find("_ctrl_") != std::string::npos)
                total += e.file_size();
        }
        return total;
    };
    queueLog("812_ctrl_1.log", mib, 1, std::time(nullptr));
    ASSERT_EQ(lg::startBackupWorker(), 0);
    // The worker has archived the first item and is in its send.
    dlk::test::waitUntil(
        "the first item's archive", [] { return exists("812_ctrl_1.log.gz"); },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
    constexpr std::uint32_t kItems = 20;
    for (std::uint32_t i = 2; i <= kItems; ++i) {
        queueLog("812_ctrl_" + std::to_string(i) + ".log", mib, i, std::time(nullptr));
        EXPECT_LE(waitingBytes(), lg::kWaitingLimit) << "item " << i;
    }
    // The send fails within its bounds; the next try is a minute later.
    std::vector<dlk::test::LogRecord> records;
    auto told = [&records](const char* what) {
        return std::any_of(records.begin(), records.end(),
                           [&](const auto& r) { return r.text.find(what) != std::string::npos; });
    };
    dlk::test::waitUntil(
        "the failed send's line",
        [&] {
            for (auto& r : drainLogRecords()) records.push_back(std::move(r));
            return told("):Send Mail Error: ");
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    const std::time_t seenAt = std::time(nullptr);
    std::time_t due = lg::nextBackupDue();
    // (A slow machine, an emulator, may see a second failed try before this
    // line: its back-off is longer then, never beyond the 30 minute cap.)
    EXPECT_GT(due, seenAt + 50);
    EXPECT_LE(due, seenAt + 30 * 60);

    // Every line offered waits or is counted.
    const std::uint64_t linesPerItem = mib.size() / 100;
    std::uint64_t removedLines = 0;
    for (const auto& r : records) {
        unsigned items = 0;
        unsigned long long bytes = 0;
        unsigned long long lines = 0;
        std::size_t at = r.text.find("):");
        if (at != std::string::npos &&
            std::sscanf(r.text.c_str() + at,
                        "):%u Log Backup Items Removed Unmailed (%llu Bytes, %llu Lines", &items,
                        &bytes, &lines) == 3)
            removedLines += lines;
    }
    const std::uint64_t waitingLines = lg::testing::backupItems().size() * linesPerItem;
    EXPECT_EQ(removedLines + waitingLines, kItems * linesPerItem);
    EXPECT_GE(removedLines, 12 * linesPerItem);
    EXPECT_LE(waitingBytes(), lg::kWaitingLimit);
}

}  // namespace
