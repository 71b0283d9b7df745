#include "log/log_backup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "common/c_boundary.h"
#include "common/log_prefix.h"
#include "common/malloc_ptr.h"
#include "common/thread.h"
#include "dlk_host.h"
#include "log/log_backup_mail.h"
#include "log/log_backup_report.h"
#include "log/log_config.h"
#include "log/log_mac.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

constexpr std::time_t kMaxItemAge = 3600;
constexpr std::uint32_t kMaxReports = 3;
constexpr const char* kMacCommand = "ifconfig enp3s0 | grep HWaddr | awk '{print $5}'";
constexpr const char* kMacInterface = "enp3s0";

// The backup list and its lock, usable from load time. The list and the
// worker's settings live on the heap for the life of the process: the worker
// and the output thread are never stopped, so no static destructor may take
// their state away while the process ends.
constinit std::mutex g_uvLogBackLock;

struct WorkerState {
    std::list<BackupItem> g_pLogBackupList;  // guarded by g_uvLogBackLock
    std::condition_variable queued;          // an item was queued
    // Read by the first pass that composes a report (under g_uvLogBackLock).
    bool macRead = false;
    std::string macText = kNoMac;
    // Read once by prepareBackupWorker, before the worker's first pass.
    MailSettings mail;
};

constinit std::atomic<bool> g_mailAccountComplete{false};

WorkerState& state() {
    static WorkerState* s = new WorkerState();
    return *s;
}

constinit std::atomic<std::uint32_t> g_lastIndex{0};

void removeIfExists(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

void pauseOneSecond() {
    timespec ts{1, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void* backupWorkerMain(void*) {
    try {
        prepareBackupWorker();
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    } catch (...) {
    }
    for (;;) {
        {
            std::unique_lock lock(g_uvLogBackLock);
            state().queued.wait(lock, [] { return !state().g_pLogBackupList.empty(); });
        }
        try {
            deliverReports(runBackupPass(std::time(nullptr)));
        } catch (const std::bad_alloc&) {
            outOfMemoryExit();  // a report text cannot be allocated
        } catch (...) {
        }
        pauseOneSecond();
    }
    return nullptr;
}

}  // namespace

void queueBackupItem(std::string logPath, std::uint32_t index, std::time_t created) {
    BackupItem item;
    item.tCreated = created;
    item.logPath = std::move(logPath);
    item.index = index;
    std::lock_guard lock(g_uvLogBackLock);
    state().g_pLogBackupList.push_back(std::move(item));
    state().queued.notify_one();
}

bool backupDeliveryConfigured() noexcept {
    return g_bEnMailBackup.load(std::memory_order_relaxed) != 0 &&
           g_mailAccountComplete.load(std::memory_order_relaxed);
}

bool backupFullLogFile(int dirFd, const char* name, const char* logPath) noexcept {
    if (name == nullptr || name[0] == '\0' || logPath == nullptr) return false;
    try {
        std::uint32_t index = g_lastIndex.fetch_add(1, std::memory_order_relaxed) + 1;
        std::string suffix = "." + std::to_string(index);
        std::string movedName = std::string(name) + suffix;
        int dir = dirFd >= 0 ? dirFd : AT_FDCWD;
        if (::renameat(dir, name, dir, movedName.c_str()) != 0) return false;
        try {
            queueBackupItem(std::string(logPath) + suffix, index, std::time(nullptr));
        } catch (...) {
            // Not queued: put the file back, so the caller empties it as
            // before instead of leaving a file nobody removes.
            ::renameat(dir, movedName.c_str(), dir, name);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

int startBackupWorker() noexcept {
    static std::once_flag once;
    int result = 0;
    try {
        std::call_once(once, [&] {
            result = startThread(&g_backupThreadId, "dlk-log-backup", backupWorkerMain, nullptr);
        });
    } catch (...) {
    }
    return result;
}

void prepareBackupWorker() {
    state().mail = readMailSettings();
    g_mailAccountComplete.store(state().mail.complete(), std::memory_order_relaxed);
    std::lock_guard lock(g_uvLogBackLock);
    state().macRead = false;
}

namespace {

// True when the file system of path has less room than `need` bytes: an
// archive that failed there failed for want of space.
bool noRoomFor(const char* path, std::uint64_t need) {
    struct statvfs fs {};
    if (::statvfs(path, &fs) != 0) return false;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < need + 4096;
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::vector<BackupReport> runBackupPass(std::time_t now) {
    std::string datetime = reportDatetime(now);
    std::vector<BackupReport> reports;
    std::lock_guard lock(g_uvLogBackLock);
    std::list<BackupItem>& list = state().g_pLogBackupList;
    for (auto it = list.begin(); it != list.end();) {
        auto next = std::next(it);
        BackupItem& item = *it;
        if (item.logPath.empty() || now - item.tCreated >= kMaxItemAge ||
            item.reportCount >= kMaxReports) {
            removeIfExists(item.logPath);
            removeIfExists(item.gzFile);
            list.erase(it);
            it = next;
            continue;
        }
        if (item.gzFile.empty()) {
            // At most 255 characters, as every path of the log service.
            char path[256];
            int n = std::snprintf(path, sizeof path, "%s/%d_%s_%u.log.gz", ".",
                                  g_LogProcessInfo.pid, g_LogProcessInfo.procName, item.index);
            if (n < 0) path[0] = '\0';
            if (GZipFileCompress(item.logPath.c_str(), path) != 0) {
                DLK_LOGE("Create Gzip File Error: %s\n", path);
                // A half-written archive is no archive; the next pass starts afresh.
                ::unlink(path);
                if (noRoomFor(".", fileSize(item.logPath) / 2)) {
                    // A full disk: waiting would keep the log file short of
                    // space for an hour, so the item is given up now.
                    removeIfExists(item.logPath);
                    list.erase(it);
                }
                it = next;
                continue;
            }
            item.gzFile = path;
        }
        if (!state().macRead) {
            state().macText = readMacText(kMacCommand, kMacInterface);
            state().macRead = true;
        }
        readHostIdentity();
        MallocPtr<char> md5(EvpMD5HashFile(item.gzFile.c_str()));
        ReportFacts facts{item.index,
                          g_LogProcessInfo.pid,
                          g_LogProcessInfo.procName,
                          g_LogProcessInfo.pCpuId,
                          g_LogProcessInfo.pCpuSerial,
                          state().macText.c_str(),
                          md5.get(),
                          static_cast<std::uint32_t>(g_iMinLevel.load(std::memory_order_relaxed)),
                          datetime.c_str()};
        reports.push_back({item.index, item.gzFile, reportSubject(facts), reportBody(facts)});
        ++item.reportCount;
        it = next;
    }
    return reports;
}

void removeItem(std::uint32_t index) {
    std::lock_guard lock(g_uvLogBackLock);
    std::list<BackupItem>& list = state().g_pLogBackupList;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->index != index) continue;
        removeIfExists(it->logPath);
        removeIfExists(it->gzFile);
        list.erase(it);
        return;
    }
}

void deliverReports(const std::vector<BackupReport>& reports) {
    if (reports.empty() || g_bEnMailBackup.load(std::memory_order_relaxed) == 0) return;
    if (!state().mail.complete()) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) DLK_LOGW("Log Mail Backup Without Mail Account\n");
        return;
    }
    for (const auto& r : reports) {
        // A failed send is logged by the sender; the report counts all the
        // same, and the next report tries again.
        if (mailReport(state().mail, r.subject, r.body, r.archive) == 0) {
            DLK_LOGD("Mail Log Report [%s] To [%s]\n", r.archive.c_str(),
                     state().mail.recipient.c_str());
            removeItem(r.index);
        }
    }
}

namespace testing {

std::vector<BackupItem> backupItems() {
    std::lock_guard lock(g_uvLogBackLock);
    return {state().g_pLogBackupList.begin(), state().g_pLogBackupList.end()};
}

}  // namespace testing

}  // namespace dlk::log
