// Where the backup items' files live, and who owns them.
//
// BackupDir holds the log directory open by descriptor: every file of an
// item is named relative to it, so a module that changes its working
// directory after DLK_InitLOG still archives, mails and removes the same
// files. The host's archive and mail functions take paths; they get
// "/proc/self/fd/<fd>/<name>", which names the same file whatever the
// working directory is, and whose base name is the file's own (the name a
// mailed attachment carries).
//
// ItemLock is the liveness of an item's owner: an exclusive flock held on
// the item's log file for as long as the process that queued (or adopted)
// it runs. The kernel drops it when that process ends, killed or not, so a
// file whose lock can be taken belongs to nobody and the next run takes it
// over instead of losing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dlk::log {

class BackupDir {
public:
    // A directory handle of its own for dirFd (AT_FDCWD: the working
    // directory now); null when it cannot be duplicated.
    static std::shared_ptr<BackupDir> open(int dirFd) noexcept;
    ~BackupDir();
    BackupDir(const BackupDir&) = delete;
    BackupDir& operator=(const BackupDir&) = delete;

    int fd() const noexcept { return fd_; }
    // A path to name inside the directory for functions that take paths.
    std::string path(const std::string& name) const;
    // True when dirFd names this same directory.
    bool same(int dirFd) const noexcept;

private:
    explicit BackupDir(int fd) noexcept : fd_(fd) {}
    int fd_;
};

class ItemLock {
public:
    ItemLock() = default;
    ~ItemLock();
    ItemLock(const ItemLock&) = delete;
    ItemLock& operator=(const ItemLock&) = delete;

    // Opens name in dirFd and takes its lock without waiting; null when the
    // file is missing, not a regular file, or its owner still runs.
    static std::shared_ptr<ItemLock> take(int dirFd, const std::string& name) noexcept;
    // Keeps the lock of an open file (a duplicate of fd, which shares its
    // lock), taking it when no one holds it yet; null when another holds it.
    static std::shared_ptr<ItemLock> share(int fd) noexcept;

private:
    int fd_ = -1;
};

// Size of name in dir, 0 when it is missing.
std::uint64_t fileSizeAt(int dirFd, const std::string& name) noexcept;
// Lines (newline bytes) in name in dir, 0 when it cannot be read.
std::uint64_t lineCountAt(int dirFd, const std::string& name) noexcept;

}  // namespace dlk::log
