#include "log/log_backup_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dlk::log {

std::shared_ptr<BackupDir> BackupDir::open(int dirFd) noexcept {
    int fd = dirFd == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    try {
        return std::shared_ptr<BackupDir>(new BackupDir(fd));
    } catch (...) {
        ::close(fd);
        return nullptr;
    }
}

BackupDir::~BackupDir() {
    if (fd_ >= 0) ::close(fd_);
}

std::string BackupDir::path(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

bool BackupDir::same(int dirFd) const noexcept {
    struct stat a {};
    struct stat b {};
    if (::fstat(fd_, &a) != 0) return false;
    if (dirFd == AT_FDCWD ? ::stat(".", &b) != 0 : ::fstat(dirFd, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ItemLock::~ItemLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<ItemLock> ItemLock::take(int dirFd, const std::string& name) noexcept {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    int rc = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        // A file system that keeps no locks: the file is owned without one.
        if (rc != 0 && (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)) rc = 0;
    }
    if (rc != 0) {
        ::close(fd);
        return nullptr;
    }
    try {
        auto lock = std::make_shared<ItemLock>();
        lock->fd_ = fd;
        return lock;
    } catch (...) {
        ::close(fd);
        return nullptr;
    }
}

std::shared_ptr<ItemLock> ItemLock::share(int fd) noexcept {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return nullptr;
    // The same open file: the lock it holds is this one's too; one it does
    // not hold yet is taken now.
    int rc;
    do {
        rc = ::flock(dup, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
        ::close(dup);
        return nullptr;
    }
    try {
        auto lock = std::make_shared<ItemLock>();
        lock->fd_ = dup;
        return lock;
    } catch (...) {
        ::close(dup);
        return nullptr;
    }
}

std::uint64_t fileSizeAt(int dirFd, const std::string& name) noexcept {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t lineCountAt(int dirFd, const std::string& name) noexcept {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    std::uint64_t lines = 0;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
    }
    ::close(fd);
    return lines;
}

}  // namespace dlk::log
