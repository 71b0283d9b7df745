// The log backup worker: the second log thread of every process.
//
// It owns a list of backup items, each a full log file waiting to be
// archived and mailed. Items come from the output thread, and only while
// mail delivery is configured: the full log file is then moved aside as
// "<pid>_<procName>_<index>.log" and queued instead of being restarted, so
// none of its lines is lost before it is mailed. The files are named
// relative to the log directory held open by descriptor (log_backup_dir.h),
// never relative to the working directory.
//
// What the worker promises:
//  - Every item is mailed, or one line says that it was not and how much it
//    held. An item is removed with its files only once its mail was sent,
//    or when it is given up on purpose (the cap below, a disk too full for
//    its archive, mail delivery off at the start of a later run).
//  - Sends are retried with a back-off: after the first failed send the
//    next is tried 1 minute later, then 2, 4, 8, 16 and from then on every
//    30 minutes, for as long as it takes. One failure stops the pass (the
//    server or the account is what failed, not the item); a sent mail ends
//    the back-off.
//  - What waits on disk is capped: when the items' log files and archives
//    together hold more than kWaitingLimit bytes, the oldest items are
//    removed with one line counting the items, bytes and lines removed.
//  - A run that ends (killed or not) before its items were sent leaves them
//    to the next run of the same executable in the same directory: each
//    item's log file carries its owner's flock, and DLK_InitLOG adopts the
//    files whose lock it can take.
//
// While the list is empty, or until the next try is due, the worker sleeps
// on a condition (an idle process pays no wake-ups). A pass archives each
// due item once into "<pid>_<procName>_<index>.log.gz", checksums it and
// composes its report; the reports are mailed after the pass has released
// the list, oldest first, with the archive attached.
//
// Lock order: g_uvLogBackLock is the only lock the worker takes; it logs
// through the lock-free queue. A producer may hold the log file lock while
// it queues, because the worker never takes that lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log/log_backup_dir.h"

namespace dlk::log {

// Bytes that the waiting items' files may hold together.
inline constexpr std::uint64_t kWaitingLimit = std::uint64_t{8} << 20;

// Seconds before the next send after `failures` failed ones in a row (0
// for none): 60, 120, 240, ... at most 1800.
std::time_t retryDelay(std::uint32_t failures) noexcept;

struct BackupItem {
    std::time_t tCreated = 0;       // when the item was queued
    std::string logPath;            // its log file's name in dir; empty: nothing to do
    std::string gzFile;             // its archive's name in dir, empty until made
    std::uint32_t reportCount = 0;  // reports composed so far
    std::uint32_t index = 0;        // number of the item, in the file names
    int pid = 0;                    // the process that wrote the file
    bool adopted = false;           // left by an earlier run
    std::uint64_t key = 0;          // unique in this process
    std::time_t retryAt = 0;        // an archive that failed is tried again then
    std::uint32_t archiveFailures = 0;
    bool mailing = false;  // its mail is being sent: the waiting-files bound leaves it
    std::shared_ptr<BackupDir> dir;
    std::shared_ptr<ItemLock> lock;  // the owner's flock on the log file
};

// One composed report, delivered after the pass.
struct BackupReport {
    std::uint64_t key = 0;  // of its item
    std::uint32_t index = 0;
    std::string archive;  // a path to the archive (BackupDir::path)
    std::string subject;
    std::string body;
};

// Appends the item for the file `name` in dirFd (AT_FDCWD: the working
// directory now), written by process pid (0: this one), then applies the
// cap (takes g_uvLogBackLock). The lock, when given, is the owner's flock
// on the file; otherwise it is taken here.
void queueBackupItem(int dirFd, std::string name, std::uint32_t index, std::time_t created,
                     int pid = 0, std::shared_ptr<ItemLock> lock = nullptr, bool adopted = false);

// True when full log files go to the backup worker: the mail-backup flag is
// on and the worker has found a complete mail account.
bool backupDeliveryConfigured() noexcept;

// Moves the full log file `name` in the directory dirFd aside as the next
// item ("<pid>_<procName>_<index>.log") and queues it. logFd is the open
// log file, whose lock (this run's) the item keeps; -1: the lock is taken
// by name. False when it could not be moved: the caller then restarts the
// file as it would without a backup.
bool backupFullLogFile(int dirFd, const char* name, int logFd = -1) noexcept;

// At DLK_InitLOG: takes over the items that an earlier run of procName left
// in dirFd (log files whose owner's lock can be taken), and removes the
// archives beside them (remade from the log file before sending). The
// count of items adopted.
std::size_t adoptLeftoverBackups(int dirFd, const char* procName) noexcept;

// Starts the worker once per process: the thread library's result, 0 for a
// later call.
int startBackupWorker() noexcept;

// What the worker reads once at its start: the mail account. Items adopted
// from an earlier run are removed (with one line) when mail delivery is not
// configured. The MAC text is read when the first report needs it.
void prepareBackupWorker();

// One pass over the list at the given time; the reports it composed (none
// while the back-off after a failed send lasts).
std::vector<BackupReport> runBackupPass(std::time_t now);

// Removes the item with this key together with its files.
void removeItem(std::uint64_t key);

// Mails the reports, oldest first, when mail backup is on and configured;
// removes every item whose mail was sent. The first failure (or mail
// delivery not being possible) starts or lengthens the back-off from now
// (0: the clock when the send failed).
void deliverReports(const std::vector<BackupReport>& reports, std::time_t now = 0);

// When the next pass has something to do (the end of the back-off, or the
// earliest archive retry); 0 when an item is due now or the list is empty.
std::time_t nextBackupDue();

namespace testing {
// A copy of the list, in order (without the items' locks).
std::vector<BackupItem> backupItems();
// Forgets the back-off (tests that start afresh in one process).
void resetBackoff();
}  // namespace testing

}  // namespace dlk::log
