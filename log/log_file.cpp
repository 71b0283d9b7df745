#include "log/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/log_prefix.h"
#include "log/log_backup.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

// The directory of DLK_InitLOG, kept open for the process (guarded by
// g_logFileLock) and the file's name in it.
int g_dirFd = -1;
std::string g_fileName;
bool g_reopenPending = false;
bool g_failureReported = false;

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
    FILE* file = ::fdopen(fd, "a+");
    if (file == nullptr) ::close(fd);
    return file;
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

void removeLeftovers(const char* dir, const char* procName) noexcept {
    try {
        std::string d = dir;
        std::string name = procName;
        auto removeUnused = [&](const char* path, int pid) {
            if (pid > 0 && !runsSameExecutable(pid, procName)) ::unlink(path);
        };
        forEachEntry(d, [&](const char* path, std::string_view entry) {
            // procName_<pid>.log and procName_<pid>.log.<n>
            std::string_view rest = entry;
            if (take(rest, name + "_")) {
                int pid = takeNumber(rest);
                if (take(rest, ".log") &&
                    (rest.empty() || (take(rest, ".") && takeNumber(rest) >= 0 && rest.empty()))) {
                    removeUnused(path, pid);
                    return;
                }
            }
            // <pid>_procName_<n>.log.gz (never a hidden file)
            rest = entry;
            int pid = takeNumber(rest);
            if (pid >= 0 && take(rest, "_" + name + "_") && takeNumber(rest) >= 0 &&
                rest == ".log.gz") {
                removeUnused(path, pid);
            }
        });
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

void restartLogFile() noexcept {
    FILE* file = g_LogProcessInfo.pLogFile;
    if (file == nullptr) return;
    std::fflush(file);
    if (!backupDeliveryConfigured()) {
        if (::ftruncate(::fileno(file), 0) != 0) {
            reportOnce("Truncate");
        } else {
            g_failureReported = false;
        }
        return;
    }
    // Mail delivery: the full file goes to the backup worker, so none of its
    // lines is lost before it is archived and mailed.
    std::fclose(file);
    g_LogProcessInfo.pLogFile = nullptr;
    if (!backupFullLogFile(g_dirFd, g_fileName.c_str(), g_LogProcessInfo.logPath)) {
        // Not moved: the file is emptied as without a backup.
        g_LogProcessInfo.pLogFile = openInDirectory();
    } else {
        g_LogProcessInfo.pLogFile = openInDirectory();
    }
    if (g_LogProcessInfo.pLogFile == nullptr) {
        g_reopenPending = true;
        reportOnce("Reopen");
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

void flushLogFile() noexcept {
    if (g_LogProcessInfo.pLogFile != nullptr) std::fflush(g_LogProcessInfo.pLogFile);
}

}  // namespace dlk::log
