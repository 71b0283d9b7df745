// The log backup worker: the second log thread of every process.
//
// It owns a list of backup items, each a log file waiting to be archived
// and reported. While the list is empty it sleeps on a condition (an idle
// process pays no wake-ups); otherwise once a second it walks the list under
// g_uvLogBackLock: items that are finished (three reports), stale (an hour
// old) or empty are removed together with their files; every other item's
// file is compressed once into "./<pid>_<procName>_<index>.log.gz",
// checksummed and reported. After the pass has released the list, the
// reports of the pass are mailed when the mail-backup flag is on and the
// mail account is configured; an item mailed successfully is removed with
// its files at once, a failed send is retried with the next report.
//
// Items come from the output thread, and only while mail delivery is
// configured: the full log file is then moved aside and queued instead of
// being emptied in place, so none of its lines is lost before it is mailed.
// On a full disk an archive that cannot be written is given up at once, its
// files removed, so that the space is freed for the log file.
//
// Lock order: g_uvLogBackLock is the only lock the worker takes; it logs
// through the lock-free queue. A producer may hold the log file lock while
// it queues, because the worker never takes that lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace dlk::log {

struct BackupItem {
    std::time_t tCreated = 0;       // when the item was queued
    std::string logPath;            // file to back up; empty: nothing to do
    std::string gzFile;             // its archive, empty until made
    std::uint32_t reportCount = 0;  // reports composed so far
    std::uint32_t index = 0;        // number of the item, in the archive name
};

// One composed report, delivered after the pass.
struct BackupReport {
    std::uint32_t index = 0;
    std::string archive;
    std::string subject;
    std::string body;
};

// Appends an item (takes g_uvLogBackLock).
void queueBackupItem(std::string logPath, std::uint32_t index, std::time_t created);

// True when full log files go to the backup worker: the mail-backup flag is
// on and the worker has found a complete mail account.
bool backupDeliveryConfigured() noexcept;

// Moves the full log file `name` in the directory dirFd aside
// ("<name>.<index>", queued as "<logPath>.<index>") with the next index.
// False when it could not be moved: the caller then empties the file as it
// would without a backup.
bool backupFullLogFile(int dirFd, const char* name, const char* logPath) noexcept;

// Starts the worker once per process: the thread library's result, 0 for a
// later call.
int startBackupWorker() noexcept;

// What the worker reads once at its start: the mail account. The MAC text is
// read when the first report needs it.
void prepareBackupWorker();

// One pass over the list at the given time; the reports it composed.
std::vector<BackupReport> runBackupPass(std::time_t now);

// Removes the item with this index together with its files.
void removeItem(std::uint32_t index);

// Mails the reports when mail backup is on and configured; removes every
// item whose mail was sent.
void deliverReports(const std::vector<BackupReport>& reports);

namespace testing {
// A copy of the list, in order.
std::vector<BackupItem> backupItems();
}  // namespace testing

}  // namespace dlk::log
