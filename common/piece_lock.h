// Pieces: files that stand for work in progress (a download's part file, a
// temporary copy, a half-written archive) and must go once their owner is
// gone, whoever and wherever that owner was.
//
// Contract:
//  - The owner of a piece holds an exclusive flock(2) on it for as long as
//    the piece is its work in progress (Piece, below). The kernel drops the
//    lock when the last descriptor of that open file goes, also when the
//    owner is killed, so a lock that can be taken means an owner that is
//    gone. A pid in a name proves nothing: pids are reused, and differ
//    across pid namespaces and under emulation.
//  - A sweep removes only pieces whose lock it can take at once, and only
//    while the name still names the file it locked (a new piece made under
//    the same name meanwhile is left alone). Files that are not regular
//    (links, pipes, directories) are never touched.
//  - A piece being created is never swept away under its creator: the
//    creator takes the lock and then checks that its file still has its
//    name (a link: sweeps only unlink), and makes it anew otherwise.
//  - Nothing here logs: the library and the host each say in their own way
//    what was removed (one line per removal, through the callback).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace dlk::pieces {

// An exclusive flock held on one piece. Owns the descriptor it locks
// (O_CLOEXEC, so a program the process starts does not keep the lock);
// closing it releases the lock. Never removes the file itself.
class Piece {
public:
    Piece() = default;
    ~Piece() { reset(); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    Piece(Piece&& other) noexcept;
    Piece& operator=(Piece&& other) noexcept;

    // Creates path as a new file (O_CREAT | O_EXCL | O_CLOEXEC added to
    // flags, which hold the access mode) with mode, locked. 0, or -errno
    // (-EEXIST when another file holds the name). The new file's status
    // goes to *created when given (its mode is mode less the umask).
    int create(const std::string& path, int flags, mode_t mode,
               struct stat* created = nullptr) noexcept;
    // Creates a new file from a mkstemp(3) template ("...XXXXXX", the X's
    // replaced in place), read-write and locked. 0, or -errno.
    int createTemp(std::string& pathTemplate, mode_t mode) noexcept;
    // Locks an existing regular file that this process made by other means
    // (a copy written under that name by another function). 0, or -errno:
    // -ENOENT also when the name was removed or replaced before the lock
    // was taken.
    int adopt(const std::string& path) noexcept;

    bool held() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }
    // The file was renamed: the lock goes with it; path() follows.
    void renamed(const std::string& to);
    // Closes the descriptor the owner wrote through and keeps the lock on a
    // duplicate of it (the same open file): what close(2) reports (a file
    // system's late write error) is seen now, while the piece stays owned
    // until close() or reset(). 0, or -errno of close(2).
    int closeKeepingLock() noexcept;
    // Closes the descriptor (releasing the lock): 0, or -errno of close(2).
    int close() noexcept;
    void reset() noexcept { (void)close(); }

private:
    // The lock, then the check that path still names fd's file, whose
    // status goes to *mine.
    int lockAndCheck(int fd, const std::string& path, struct stat* mine) noexcept;
    // Takes a file this call has just made under path: 0, it is held; -ENOENT,
    // a sweep removed it before the lock (the caller makes it anew; fd is
    // closed); any other -errno, fd is closed and the file removed.
    int takeMade(int fd, const std::string& path, struct stat* mine) noexcept;

    int fd_ = -1;
    std::string path_;
};

// What a sweep calls once for every piece it removed (its full path).
using Removed = std::function<void(const std::string& path)>;

// Removes the pieces in dir whose names match pattern (fnmatch(3), FNM_PERIOD
// off, applied to the name alone) and whose owner is gone; removed runs once
// for each. The number removed. A directory that cannot be read removes
// nothing.
std::size_t sweep(const std::string& dir, const std::string& pattern,
                  const Removed& removed) noexcept;

// Removes one piece when its owner is gone; true when it was removed.
bool removeIfOrphaned(const std::string& path) noexcept;

// text with the characters fnmatch gives a meaning to ('*', '?', '[', '\')
// escaped, so that it matches only itself inside a pattern.
std::string literal(const std::string& text);

// The directory part and the name part of a path ("a/b" -> "a", "b";
// "b" -> ".", "b"; "/b" -> "/", "b").
std::string directoryOf(const std::string& path);
std::string nameOf(const std::string& path);

}  // namespace dlk::pieces
