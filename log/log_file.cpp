#include "log/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/library_log.h"
#include "log/log_backup.h"
#include "log/log_line.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

// The directory of DLK_InitLOG, kept open for the process (guarded by
// g_logFileLock) and the file's name in it.
int g_dirFd = -1;
std::string g_fileName;
bool g_reopenPending = false;
bool g_failureReported = false;
bool g_keepPrevious = true;
// Lines that could not be written, not yet told in the file, and the error.
std::uint64_t g_notWritten = 0;
int g_notWrittenErrno = 0;
// The file this process opened last: an earlier DLK_InitLOG's, never an
// ended run's.
dev_t g_ownDev = 0;
ino_t g_ownIno = 0;

bool allDigits(std::string_view text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Calls fn(path, name) for every entry of dir but "." and "..", in one
// reading of the directory.
template <class Fn>
void forEachEntry(const std::string& dir, Fn fn) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (d == nullptr) return;
    std::string path;
    while (const dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        path.assign(dir).append("/").append(name);
        fn(path.c_str(), name);
    }
}

// Takes `word` off the front of text; false when text does not start with it.
bool take(std::string_view& text, std::string_view word) {
    if (text.substr(0, word.size()) != word) return false;
    text.remove_prefix(word.size());
    return true;
}

// Takes a run of digits off the front of text: its value, or -1 for none.
int takeNumber(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    if (!allDigits(text.substr(0, n))) return -1;
    int value = std::atoi(std::string(text.substr(0, n)).c_str());
    text.remove_prefix(n);
    return value;
}

std::string readSmall(const std::string& path) {
    char buf[512];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

void reportOnce(const char* what) {
    if (g_failureReported) return;
    g_failureReported = true;
    DLK_LOGE("%s Log File Error: %s: %s\n", what, g_LogProcessInfo.logPath, std::strerror(errno));
}

FILE* openInDirectory() {
    int fd = ::openat(g_dirFd >= 0 ? g_dirFd : AT_FDCWD, g_fileName.c_str(),
                      O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // The run's liveness for the next runs (removeLeftovers): held for as
    // long as this process lives, dropped by the kernel when it ends.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        g_ownDev = st.st_dev;
        g_ownIno = st.st_ino;
    }
    FILE* file = ::fdopen(fd, "a+");
    if (file == nullptr) ::close(fd);
    return file;
}

// The file was moved aside (to the backup worker, or to <name>.1): closed, and
// a new one opened under the name; one that cannot be opened now is retried.
void reopenAfterMove(FILE* file) {
    std::fclose(file);
    g_LogProcessInfo.pLogFile = openInDirectory();
    if (g_LogProcessInfo.pLogFile == nullptr) {
        g_reopenPending = true;
        reportOnce("Reopen");
    } else {
        g_failureReported = false;
    }
}

}  // namespace

bool runsSameExecutable(int pid, const char* procName) noexcept {
    if (pid <= 0) return false;
    if (pid == static_cast<int>(::getpid())) return true;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    try {
        std::string proc = "/proc/" + std::to_string(pid);
        char link[512];
        ssize_t n = ::readlink((proc + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0) {
            link[n] = '\0';
            const char* slash = std::strrchr(link, '/');
            if (std::strcmp(slash != nullptr ? slash + 1 : link, procName) == 0) return true;
        }
        // The kernel keeps the first 15 characters of the name as the
        // process's command.
        std::string comm = readSmall(proc + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (!comm.empty()) return comm == std::string(procName).substr(0, 15);
        return n <= 0;  // nothing readable: a process that may be ours
    } catch (...) {
        return true;
    }
}

std::string previousLogName(const char* procName) {
    return std::string(procName) + "_previous.log";
}

namespace {

// True when the lock of the log file at path can be taken: no process holds
// it (taken and dropped at once).
bool lockFree(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    bool free = rc == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
    ::close(fd);
    return free;
}

struct RunLog {
    std::string path;
    int pid;
    struct stat st;
};

}  // namespace

void removeLeftovers(const char* dir, const char* procName, bool keepPrevious) noexcept {
    try {
        std::string d = dir;
        std::string name = procName;
        const int self = static_cast<int>(::getpid());
        std::vector<RunLog> logs;                              // procName_<pid>.log
        std::vector<std::pair<std::string, int>> generations;  // .log.<n> and archives
        forEachEntry(d, [&](const char* path, std::string_view entry) {
            // procName_<pid>.log and procName_<pid>.log.<n>
            std::string_view rest = entry;
            if (take(rest, name + "_")) {
                int pid = takeNumber(rest);
                if (pid > 0 && take(rest, ".log")) {
                    if (rest.empty()) {
                        RunLog log{path, pid, {}};
                        if (::lstat(path, &log.st) == 0 && S_ISREG(log.st.st_mode)) {
                            logs.push_back(std::move(log));
                        }
                        return;
                    }
                    if (take(rest, ".") && takeNumber(rest) >= 0 && rest.empty()) {
                        generations.emplace_back(path, pid);
                    }
                    return;
                }
            }
            // <pid>_procName_<n>.log.gz (never a hidden file)
            rest = entry;
            int pid = takeNumber(rest);
            if (pid > 0 && take(rest, "_" + name + "_") && takeNumber(rest) >= 0 &&
                rest == ".log.gz") {
                generations.emplace_back(path, pid);
            }
        });
        // A log is an ended run's when its lock is free and its pid is no
        // other running instance (this process's own pid: a run before a
        // restart that was given the same pid).
        std::vector<int> endedPids;
        std::vector<int> livePids;
        std::vector<RunLog> ended;
        for (RunLog& log : logs) {
            if (log.st.st_dev == g_ownDev && log.st.st_ino == g_ownIno) {
                livePids.push_back(log.pid);  // this process's own file
                continue;
            }
            bool mine = log.pid == self;
            if (lockFree(log.path.c_str()) && (mine || !runsSameExecutable(log.pid, procName))) {
                endedPids.push_back(log.pid);
                ended.push_back(std::move(log));
            } else {
                livePids.push_back(log.pid);
            }
        }
        auto has = [](const std::vector<int>& v, int pid) {
            return std::find(v.begin(), v.end(), pid) != v.end();
        };
        // The newest ended log is kept as the previous log.
        std::string keptPath;
        const std::string previous = d + "/" + previousLogName(procName);
        if (keepPrevious && !ended.empty()) {
            auto newest =
                std::max_element(ended.begin(), ended.end(), [](const auto& x, const auto& y) {
                    if (x.st.st_mtim.tv_sec != y.st.st_mtim.tv_sec)
                        return x.st.st_mtim.tv_sec < y.st.st_mtim.tv_sec;
                    return x.st.st_mtim.tv_nsec < y.st.st_mtim.tv_nsec;
                });
            keptPath = newest->path;
            if (newest->st.st_size == 0) {
                // Killed right after a restart: its last lines are in ".1".
                std::string first = newest->path + ".1";
                struct stat st {};
                if (::lstat(first.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keptPath = first;
            }
            if (::rename(keptPath.c_str(), previous.c_str()) != 0) keptPath.clear();
        } else if (!keepPrevious) {
            ::unlink(previous.c_str());
        }
        for (const RunLog& log : ended) {
            if (log.path != keptPath) ::unlink(log.path.c_str());
        }
        for (const auto& [path, pid] : generations) {
            if (path == keptPath) continue;
            // A generation goes with its run's log; one whose log is gone
            // goes when its pid runs no instance.
            bool endedRun =
                has(endedPids, pid) ||
                (!has(livePids, pid) && (pid == self || !runsSameExecutable(pid, procName)));
            if (endedRun) ::unlink(path.c_str());
        }
    } catch (...) {
        // A removal that cannot be prepared is skipped, like a failed one.
    }
}

void openLogFile() noexcept {
    try {
        if (g_dirFd >= 0) ::close(g_dirFd);
        g_dirFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string_view path = g_LogProcessInfo.logPath;
        std::size_t slash = path.rfind('/');
        g_fileName = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    } catch (...) {
        g_LogProcessInfo.pLogFile = nullptr;
        return;
    }
    g_reopenPending = false;
    g_failureReported = false;
    g_LogProcessInfo.pLogFile = openInDirectory();
}

long logFileSize() noexcept {
    FILE* file = g_LogProcessInfo.pLogFile;
    if (file == nullptr) return -1;
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

void setKeepPrevious(bool keep) noexcept { g_keepPrevious = keep; }

void restartLogFile() noexcept {
    FILE* file = g_LogProcessInfo.pLogFile;
    if (file == nullptr) return;
    std::fflush(file);
    const int dir = g_dirFd >= 0 ? g_dirFd : AT_FDCWD;
    if (backupDeliveryConfigured()) {
        // Mail delivery: the full file goes to the backup worker, so none of
        // its lines is lost before it is archived and mailed. The file keeps
        // this run's lock while it waits.
        if (backupFullLogFile(dir, g_fileName.c_str(), ::fileno(file))) {
            reopenAfterMove(file);
            return;
        }
    } else if (g_keepPrevious) {
        std::string previous;
        try {
            previous = g_fileName + ".1";
        } catch (...) {
        }
        if (!previous.empty() && ::renameat(dir, g_fileName.c_str(), dir, previous.c_str()) == 0) {
            reopenAfterMove(file);
            return;
        }
    }
    // Emptied in place: without KeepPrevious, or when the file could not be
    // moved.
    if (::ftruncate(::fileno(file), 0) != 0) {
        reportOnce("Truncate");
    } else {
        g_failureReported = false;
    }
}

void retryLogFile() noexcept {
    if (!g_reopenPending) return;
    // The file that could not be reopened is created afresh; what it held
    // was moved aside before.
    g_LogProcessInfo.pLogFile = openInDirectory();
    if (g_LogProcessInfo.pLogFile != nullptr) {
        g_reopenPending = false;
        g_failureReported = false;
    }
}

bool writeLogBytes(const char* data, std::size_t size) noexcept {
    FILE* file = g_LogProcessInfo.pLogFile;
    if (file == nullptr) return false;
    int fd = ::fileno(file);
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // a full disk: these bytes are lost for the file only
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Writes text at the file's end; on a short write cuts the file back to its
// last complete line. The count of lines written; errno of the failure in err.
std::size_t writeWhole(int fd, std::string_view text, std::span<const std::size_t> ends, int& err) {
    err = 0;
    struct stat st {};
    const off_t start = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == text.size()) return ends.size();
    // The lines that reached the file whole; the rest of a torn one goes.
    std::size_t whole =
        static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), done) - ends.begin());
    const std::size_t keep = whole > 0 ? ends[whole - 1] : 0;
    if (keep != done && start >= 0) {
        while (::ftruncate(fd, start + static_cast<off_t>(keep)) != 0 && errno == EINTR) {
        }
    }
    return whole;
}

// The line that tells the gap, tagged like the library's own lines.
std::string gapLine(std::uint64_t lines, int err) {
    char text[160];
    std::snprintf(text, sizeof text, "[%s] - %s(%d):%llu log lines not written: %s\n",
                  __FILE_NAME__, __func__, __LINE__, static_cast<unsigned long long>(lines),
                  err == ENOSPC || err == 0 ? "no space" : std::strerror(err));
    LogItem item{};
    item.level = LOG_Error;
    item.bTagged = 1;
    ::gettimeofday(&item.tv, nullptr);
    item.pText = text;
    item.textLen = std::strlen(text);
    LocalTimeCache clock;
    std::string line;
    buildLine(line, item, clock);
    return line;
}

}  // namespace

std::size_t writeLogLines(std::string_view text, std::span<const std::size_t> ends) noexcept {
    FILE* file = g_LogProcessInfo.pLogFile;
    if (file == nullptr || ends.empty()) return 0;
    const int fd = ::fileno(file);
    int err = 0;
    if (g_notWritten > 0) {
        try {
            std::string gap = gapLine(g_notWritten, g_notWrittenErrno);
            const std::size_t gapEnd[] = {gap.size()};
            if (writeWhole(fd, gap, gapEnd, err) == 1) {
                g_notWritten = 0;
                g_notWrittenErrno = 0;
            }
        } catch (...) {
        }
        if (g_notWritten > 0) {
            // Still no room: these lines are counted with the others.
            g_notWritten += ends.size();
            if (err != 0) g_notWrittenErrno = err;
            return 0;
        }
    }
    std::size_t written = writeWhole(fd, text, ends, err);
    if (written < ends.size()) {
        g_notWritten += ends.size() - written;
        g_notWrittenErrno = err;
    }
    return written;
}

std::uint64_t linesNotWritten() noexcept { return g_notWritten; }

void countLinesNotWritten(std::uint64_t lines, int err) noexcept {
    g_notWritten += lines;
    if (err != 0) g_notWrittenErrno = err;
}

bool logFileReopenPending() noexcept { return g_reopenPending; }

void flushLogFile() noexcept {
    if (g_LogProcessInfo.pLogFile != nullptr) std::fflush(g_LogProcessInfo.pLogFile);
}

}  // namespace dlk::log
