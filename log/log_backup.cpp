#include "log/log_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "common/c_boundary.h"
#include "common/library_log.h"
#include "common/malloc_ptr.h"
#include "common/thread.h"
#include "dlk_host.h"
#include "log/log_backup_mail.h"
#include "log/log_backup_report.h"
#include "log/log_config.h"
#include "log/log_front.h"
#include "log/log_mac.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

constexpr std::time_t kFirstRetry = 60;
constexpr std::time_t kLongestRetry = 30 * 60;
// The worker looks at the clock at least this often while it waits, so a
// step of the wall clock delays a due send by no more than this.
constexpr std::time_t kLongestSleep = 60;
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
    // The send back-off (guarded by g_uvLogBackLock).
    std::uint32_t sendFailures = 0;
    std::time_t sendNotBefore = 0;
    // The log directory of the latest item (guarded by g_uvLogBackLock).
    std::shared_ptr<BackupDir> dir;
    std::uint64_t lastKey = 0;  // of the latest item
};

constinit std::atomic<bool> g_mailAccountComplete{false};

WorkerState& state() {
    static WorkerState* s = new WorkerState();
    return *s;
}

constinit std::atomic<std::uint32_t> g_lastIndex{0};

std::uint64_t itemBytes(const BackupItem& item) {
    if (!item.dir) return 0;
    std::uint64_t bytes = fileSizeAt(item.dir->fd(), item.logPath);
    if (!item.gzFile.empty()) bytes += fileSizeAt(item.dir->fd(), item.gzFile);
    return bytes;
}

// The archive first: a run that dies between the two leaves the log file,
// which the next run adopts and archives again.
void removeFiles(const BackupItem& item) {
    if (!item.dir) return;
    if (!item.gzFile.empty()) ::unlinkat(item.dir->fd(), item.gzFile.c_str(), 0);
    if (!item.logPath.empty()) ::unlinkat(item.dir->fd(), item.logPath.c_str(), 0);
}

// What items given up unmailed held: counted before their files go.
struct Removed {
    std::uint32_t items = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;

    void add(const BackupItem& item) {
        ++items;
        bytes += itemBytes(item);
        if (item.dir) lines += lineCountAt(item.dir->fd(), item.logPath);
    }
};

// The one line that says what was given up; library accounting, never left out.
void reportRemoved(const Removed& r, const char* why) {
    if (r.items == 0) return;
    DLK_LOG_ACCOUNTING(
        LOG_Error, "%u Log Backup Items Removed Unmailed (%llu Bytes, %llu Lines): %s\n", r.items,
        static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(r.lines), why);
}

// Removes the oldest items (never `keep`, never one whose mail is being
// sent: its archive is read by name while it is sent) while the waiting
// files hold more than the cap. Called with g_uvLogBackLock held.
Removed applyCap(std::list<BackupItem>& list, const BackupItem* keep) {
    Removed removed;
    std::uint64_t total = 0;
    for (const auto& item : list) total += itemBytes(item);
    for (auto it = list.begin(); total > kWaitingLimit && it != list.end();) {
        if (&*it == keep || it->mailing) {
            ++it;
            continue;
        }
        std::uint64_t bytes = itemBytes(*it);
        removed.add(*it);
        removeFiles(*it);
        total -= std::min(total, bytes);
        it = list.erase(it);
    }
    return removed;
}

std::shared_ptr<BackupDir> directoryFor(int dirFd) {
    // Called with g_uvLogBackLock held: items of one directory share a handle.
    WorkerState& s = state();
    if (!s.dir || !s.dir->same(dirFd)) s.dir = BackupDir::open(dirFd);
    return s.dir;
}

std::string itemName(int pid, const char* procName, std::uint32_t index, const char* suffix) {
    return std::to_string(pid) + "_" + procName + "_" + std::to_string(index) + suffix;
}

// Waits until an item is queued, or until the next try is due.
void waitForWork() {
    std::unique_lock lock(g_uvLogBackLock);
    for (;;) {
        if (state().g_pLogBackupList.empty()) {
            state().queued.wait(lock);
            continue;
        }
        lock.unlock();
        std::time_t due = nextBackupDue();
        std::time_t now = std::time(nullptr);
        lock.lock();
        if (due <= now) return;
        std::time_t wait = std::min(due - now, kLongestSleep);
        state().queued.wait_for(lock, std::chrono::seconds(wait));
    }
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
        try {
            waitForWork();
            deliverReports(runBackupPass(std::time(nullptr)));
        } catch (const std::bad_alloc&) {
            outOfMemoryExit();  // a report text cannot be allocated
        } catch (...) {
        }
        pauseOneSecond();
    }
    return nullptr;
}

// Renames without replacing: false with EEXIST when `to` exists. Falls back
// to a check and a rename where the file system has no such rename.
bool renameNoReplace(int dir, const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st {};
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(dir, from, dir, to) == 0;
}

}  // namespace

std::time_t retryDelay(std::uint32_t failures) noexcept {
    if (failures == 0) return 0;
    std::time_t delay = kFirstRetry;
    for (std::uint32_t i = 1; i < failures && delay < kLongestRetry; ++i) delay *= 2;
    return std::min(delay, kLongestRetry);
}

void queueBackupItem(int dirFd, std::string name, std::uint32_t index, std::time_t created, int pid,
                     std::shared_ptr<ItemLock> lock, bool adopted) {
    Removed removed;
    {
        std::lock_guard guard(g_uvLogBackLock);
        BackupItem item;
        item.tCreated = created;
        item.logPath = std::move(name);
        item.index = index;
        item.pid = pid != 0 ? pid : g_LogProcessInfo.pid;
        item.adopted = adopted;
        item.key = ++state().lastKey;
        item.dir = directoryFor(dirFd);
        if (!item.logPath.empty() && item.dir) {
            item.lock = lock ? std::move(lock) : ItemLock::take(item.dir->fd(), item.logPath);
        }
        std::list<BackupItem>& list = state().g_pLogBackupList;
        list.push_back(std::move(item));
        removed = applyCap(list, &list.back());
        state().queued.notify_one();
    }
    reportRemoved(removed, "Waiting Files Over 8 MiB, Oldest Removed");
}

bool backupDeliveryConfigured() noexcept {
    return g_bEnMailBackup.load(std::memory_order_relaxed) != 0 &&
           g_mailAccountComplete.load(std::memory_order_relaxed);
}

bool backupFullLogFile(int dirFd, const char* name, int logFd) noexcept {
    if (name == nullptr || name[0] == '\0') return false;
    try {
        int dir = dirFd >= 0 ? dirFd : AT_FDCWD;
        // Locked before it is moved: no other run can take it over between
        // the rename and the lock.
        std::shared_ptr<ItemLock> lock =
            logFd >= 0 ? ItemLock::share(logFd) : ItemLock::take(dir, name);
        if (!lock) return false;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::uint32_t index = g_lastIndex.fetch_add(1, std::memory_order_relaxed) + 1;
            std::string moved =
                itemName(g_LogProcessInfo.pid, g_LogProcessInfo.procName, index, ".log");
            if (!renameNoReplace(dir, name, moved.c_str())) {
                if (errno == EEXIST) continue;  // an adopted item holds this index
                return false;
            }
            try {
                queueBackupItem(dir, moved, index, std::time(nullptr), 0, std::move(lock));
            } catch (...) {
                // Not queued: put the file back, so the caller restarts it as
                // before instead of leaving a file nobody removes.
                ::renameat(dir, moved.c_str(), dir, name);
                return false;
            }
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

std::size_t adoptLeftoverBackups(int dirFd, const char* procName) noexcept {
    std::size_t adopted = 0;
    try {
        int dir = dirFd >= 0 ? dirFd : AT_FDCWD;
        int readFd = dir == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                     : ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readFd < 0) return 0;
        std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(readFd), &::closedir);
        if (!d) {
            ::close(readFd);
            return 0;
        }
        struct Found {
            std::string name;
            int pid;
            std::uint32_t index;
            bool archive;
        };
        std::vector<Found> found;
        const std::string middle = std::string("_") + procName + "_";
        while (const dirent* e = ::readdir(d.get())) {
            // <pid>_<procName>_<index>.log and .log.gz
            std::string_view n = e->d_name;
            std::size_t digits = 0;
            while (digits < n.size() && n[digits] >= '0' && n[digits] <= '9') ++digits;
            if (digits == 0 || digits > 9 || n.substr(digits, middle.size()) != middle) continue;
            std::string_view rest = n.substr(digits + middle.size());
            std::size_t idx = 0;
            while (idx < rest.size() && rest[idx] >= '0' && rest[idx] <= '9') ++idx;
            if (idx == 0 || idx > 9) continue;
            std::string_view suffix = rest.substr(idx);
            if (suffix != ".log" && suffix != ".log.gz") continue;
            found.push_back({std::string(n), std::atoi(std::string(n.substr(0, digits)).c_str()),
                             static_cast<std::uint32_t>(std::strtoul(
                                 std::string(rest.substr(0, idx)).c_str(), nullptr, 10)),
                             suffix == ".log.gz"});
        }
        d.reset();
        // Oldest first, as they were queued.
        std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
            return a.index != b.index ? a.index < b.index : a.pid < b.pid;
        });
        std::vector<std::string> adoptedLogs;
        for (const Found& f : found) {
            if (f.archive) continue;
            std::shared_ptr<ItemLock> lock = ItemLock::take(dir, f.name);
            if (!lock) continue;  // its owner still runs
            struct stat st {};
            std::time_t created =
                ::fstatat(dir, f.name.c_str(), &st, 0) == 0 ? st.st_mtime : std::time(nullptr);
            queueBackupItem(dir, f.name, f.index, created, f.pid, std::move(lock), true);
            adoptedLogs.push_back(f.name);
            ++adopted;
            // Indices of this run's items come after the adopted ones.
            std::uint32_t last = g_lastIndex.load(std::memory_order_relaxed);
            while (last < f.index &&
                   !g_lastIndex.compare_exchange_weak(last, f.index, std::memory_order_relaxed)) {
            }
        }
        // The archive of an adopted item is remade from its log file before
        // it is sent: the one a dead run left may be incomplete.
        for (const Found& f : found) {
            if (!f.archive) continue;
            std::string log = f.name.substr(0, f.name.size() - 3);
            if (std::find(adoptedLogs.begin(), adoptedLogs.end(), log) == adoptedLogs.end())
                continue;
            ::unlinkat(dir, f.name.c_str(), 0);
        }
    } catch (...) {
    }
    return adopted;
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
    Removed removed;
    {
        std::lock_guard lock(g_uvLogBackLock);
        state().macRead = false;
        if (!backupDeliveryConfigured()) {
            // Items an earlier run left: nothing here will ever mail them.
            std::list<BackupItem>& list = state().g_pLogBackupList;
            for (auto it = list.begin(); it != list.end();) {
                if (!it->adopted) {
                    ++it;
                    continue;
                }
                removed.add(*it);
                removeFiles(*it);
                it = list.erase(it);
            }
        }
    }
    reportRemoved(removed, "Left By An Earlier Run, Mail Backup Off");
}

namespace {

// True when the file system of dir has less room than `need` bytes: an
// archive that failed there failed for want of space.
bool noRoomFor(int dirFd, std::uint64_t need) {
    struct statvfs fs {};
    if (::fstatvfs(dirFd, &fs) != 0) return false;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < need + 4096;
}

}  // namespace

std::vector<BackupReport> runBackupPass(std::time_t now) {
    std::string datetime = reportDatetime(now);
    std::vector<BackupReport> reports;
    Removed noRoom;
    {
        std::lock_guard lock(g_uvLogBackLock);
        std::list<BackupItem>& list = state().g_pLogBackupList;
        bool sending = now >= state().sendNotBefore;
        for (auto it = list.begin(); it != list.end();) {
            auto next = std::next(it);
            BackupItem& item = *it;
            if (item.logPath.empty() || !item.dir) {
                list.erase(it);
                it = next;
                continue;
            }
            if (!sending || now < item.retryAt) {
                it = next;
                continue;
            }
            const int dir = item.dir->fd();
            struct stat st {};
            if (!item.gzFile.empty() && ::fstatat(dir, item.gzFile.c_str(), &st, 0) != 0) {
                item.gzFile.clear();  // gone meanwhile: made again
            }
            if (item.gzFile.empty()) {
                std::string name =
                    itemName(item.pid, g_LogProcessInfo.procName, item.index, ".log.gz");
                if (GZipFileCompress(item.dir->path(item.logPath).c_str(),
                                     item.dir->path(name).c_str()) != 0) {
                    DLK_LOGE("Create Gzip File Error: %s\n", name.c_str());
                    // A half-written archive is no archive; the next try starts afresh.
                    ::unlinkat(dir, name.c_str(), 0);
                    if (noRoomFor(dir, fileSizeAt(dir, item.logPath) / 2)) {
                        // A full disk: waiting would keep the log file short
                        // of space, so the item is given up now.
                        noRoom.add(item);
                        removeFiles(item);
                        list.erase(it);
                    } else {
                        item.retryAt = now + retryDelay(++item.archiveFailures);
                    }
                    it = next;
                    continue;
                }
                item.gzFile = name;
                item.archiveFailures = 0;
                item.retryAt = 0;
                Removed capped = applyCap(list, &item);
                if (capped.items != 0) {
                    reportRemoved(capped, "Waiting Files Over 8 MiB, Oldest Removed");
                    // The cap may have removed items after this one too.
                    next = std::next(std::find_if(list.begin(), list.end(),
                                                  [&](const auto& i) { return &i == &item; }));
                }
            }
            if (!state().macRead) {
                state().macText = readMacText(kMacCommand, kMacInterface);
                state().macRead = true;
            }
            readHostIdentity();
            MallocPtr<char> md5(EvpMD5HashFile(item.dir->path(item.gzFile).c_str()));
            ReportFacts facts{
                item.index,
                item.pid,
                g_LogProcessInfo.procName,
                g_LogProcessInfo.pCpuId,
                g_LogProcessInfo.pCpuSerial,
                state().macText.c_str(),
                md5.get(),
                static_cast<std::uint32_t>(g_iMinLevel.load(std::memory_order_relaxed)),
                datetime.c_str()};
            reports.push_back({item.key, item.index, item.dir->path(item.gzFile),
                               reportSubject(facts), reportBody(facts)});
            ++item.reportCount;
            it = next;
        }
    }
    reportRemoved(noRoom, "No Space For The Archive");
    return reports;
}

void removeItem(std::uint64_t key) {
    std::lock_guard lock(g_uvLogBackLock);
    std::list<BackupItem>& list = state().g_pLogBackupList;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->key != key) continue;
        removeFiles(*it);
        list.erase(it);
        return;
    }
}

namespace {

bool hasItem(std::uint64_t key) {
    std::lock_guard lock(g_uvLogBackLock);
    const auto& list = state().g_pLogBackupList;
    return std::any_of(list.begin(), list.end(),
                       [key](const BackupItem& i) { return i.key == key; });
}

// Marks the item as being mailed, or no longer; false when it is gone.
bool markMailing(std::uint64_t key, bool mailing) {
    std::lock_guard lock(g_uvLogBackLock);
    for (auto& item : state().g_pLogBackupList) {
        if (item.key != key) continue;
        item.mailing = mailing;
        return true;
    }
    return false;
}

void backOff(std::time_t now) {
    std::lock_guard lock(g_uvLogBackLock);
    WorkerState& s = state();
    ++s.sendFailures;
    s.sendNotBefore = (now != 0 ? now : std::time(nullptr)) + retryDelay(s.sendFailures);
}

}  // namespace

void deliverReports(const std::vector<BackupReport>& reports, std::time_t now) {
    if (reports.empty()) return;
    if (g_bEnMailBackup.load(std::memory_order_relaxed) == 0) {
        backOff(now);
        return;
    }
    if (!state().mail.complete()) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) DLK_LOGW("Log Mail Backup Without Mail Account\n");
        backOff(now);
        return;
    }
    for (const auto& r : reports) {
        // A failed send is logged by the sender; the item waits for the
        // next try, and so do the ones after it.
        // An item the bound removed after its report was made is not mailed;
        // while its mail is sent the bound leaves it, since a removal then
        // would fail the mail and back off every later one for a minute.
        if (!markMailing(r.key, true)) continue;
        const int rc = mailReport(state().mail, r.subject, r.body, r.archive);
        markMailing(r.key, false);
        if (rc != 0) {
            // The mail of an item the cap removed meanwhile cannot be built
            // (-20) or fails while its archive is read; that says nothing
            // about the server, so the next report is tried. Backing off
            // here would stop every mail for a minute while the cap goes on
            // removing the oldest items.
            if (!hasItem(r.key)) continue;
            backOff(now);
            return;
        }
        DLK_LOGD("Mail Log Report [%s] To [%s]\n", r.archive.c_str(),
                 state().mail.recipient.c_str());
        removeItem(r.key);
        std::lock_guard lock(g_uvLogBackLock);
        state().sendFailures = 0;
        state().sendNotBefore = 0;
    }
}

std::time_t nextBackupDue() {
    std::lock_guard lock(g_uvLogBackLock);
    const WorkerState& s = state();
    std::time_t due = 0;
    bool first = true;
    for (const auto& item : s.g_pLogBackupList) {
        std::time_t at = std::max(item.retryAt, s.sendNotBefore);
        if (first || at < due) due = at;
        first = false;
    }
    return due;
}

namespace testing {

std::vector<BackupItem> backupItems() {
    std::lock_guard lock(g_uvLogBackLock);
    std::vector<BackupItem> items(state().g_pLogBackupList.begin(), state().g_pLogBackupList.end());
    // A copy holds no lock: removing the item releases its file.
    for (auto& item : items) item.lock.reset();
    return items;
}

void resetBackoff() {
    std::lock_guard lock(g_uvLogBackLock);
    state().sendFailures = 0;
    state().sendNotBefore = 0;
}

}  // namespace testing

}  // namespace dlk::log
