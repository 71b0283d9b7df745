#include "common/piece_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace dlk::pieces {

namespace {

// A creator whose fresh file a sweep removed between the open and the lock
// makes it again; a sweep cannot win this often in a row.
constexpr int kCreateTries = 8;

int flockRetrying(int fd, int op) noexcept {
    for (;;) {
        if (::flock(fd, op) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Lock errors that say the file system keeps no flock locks: the piece is
// then owned without a lock, and a sweep there removes nothing either.
bool noLocksHere(int err) noexcept {
    return err == -ENOLCK || err == -EOPNOTSUPP || err == -EINVAL;
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

Piece::Piece(Piece&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Piece& Piece::operator=(Piece&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

int Piece::lockAndCheck(int fd, const std::string& path, struct stat* mine) noexcept {
    // Blocking: the only other holder of a fresh piece's lock is a sweep,
    // which holds it for one unlink.
    const int rc = flockRetrying(fd, LOCK_EX);
    if (rc != 0 && !noLocksHere(rc)) return rc;
    struct stat named {};
    if (::fstat(fd, mine) != 0) return -errno;
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(*mine, named)) return -ENOENT;
    return 0;
}

int Piece::takeMade(int fd, const std::string& path, struct stat* mine) noexcept {
    // A file made a moment ago by this call: the only one that removes it
    // is a sweep (which never renames), so a file that still has a link
    // still has its name; no second look up of the path is needed.
    int rc = flockRetrying(fd, LOCK_EX);
    if (rc == 0 || noLocksHere(rc)) {
        rc = ::fstat(fd, mine) != 0 ? -errno : mine->st_nlink == 0 ? -ENOENT : 0;
    }
    if (rc == 0) {
        try {
            path_ = path;
            fd_ = fd;
            return 0;
        } catch (...) {
            rc = -ENOMEM;
        }
    }
    // Removed while the descriptor (and the lock, where one was taken) is
    // still held, so the name cannot have passed to a newer piece.
    if (rc != -ENOENT) ::unlink(path.c_str());
    ::close(fd);
    return rc;
}

int Piece::create(const std::string& path, int flags, mode_t mode, struct stat* created) noexcept {
    reset();
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return -errno;
        struct stat mine {};
        const int rc = takeMade(fd, path, &mine);
        if (rc == 0 && created != nullptr) *created = mine;
        if (rc != -ENOENT) return rc;
    }
    return -EAGAIN;
}

int Piece::createTemp(std::string& pathTemplate, mode_t mode) noexcept {
    reset();
    std::string original;
    try {
        original = pathTemplate;
    } catch (...) {
        return -ENOMEM;
    }
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        pathTemplate = original;  // no allocation: same length as before
        const int fd = ::mkostemp(pathTemplate.data(), O_CLOEXEC);
        if (fd < 0) return -errno;
        if (::fchmod(fd, mode) != 0) {
            const int err = -errno;
            ::unlink(pathTemplate.c_str());
            ::close(fd);
            return err;
        }
        struct stat mine {};
        const int rc = takeMade(fd, pathTemplate, &mine);
        if (rc != -ENOENT) return rc;
    }
    return -EAGAIN;
}

int Piece::adopt(const std::string& path) noexcept {
    reset();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ELOOP ? -EINVAL : -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    const int rc = lockAndCheck(fd, path, &st);
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    try {
        path_ = path;
    } catch (...) {
        ::close(fd);
        return -ENOMEM;
    }
    fd_ = fd;
    return 0;
}

void Piece::renamed(const std::string& to) { path_ = to; }

int Piece::closeKeepingLock() noexcept {
    if (fd_ < 0) return 0;
    const int keep = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return 0;  // no descriptor to spare: the writer's stays open
    const int rc = ::close(std::exchange(fd_, keep));
    return rc == 0 ? 0 : -errno;
}

int Piece::close() noexcept {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : -errno;
}

bool removeIfOrphaned(const std::string& path) noexcept {
    // O_NONBLOCK: opening a FIFO here must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    bool removed = false;
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) &&
        flockRetrying(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        sameFile(mine, named)) {
        removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

std::size_t sweep(const std::string& dir, const std::string& pattern,
                  const Removed& removed) noexcept {
    std::vector<std::string> names;
    try {
        std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
        if (!d) return 0;
        // Names first, removals after: readdir gives no promise about a
        // directory that changes while it is read.
        while (const dirent* e = ::readdir(d.get())) {
            if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) names.emplace_back(e->d_name);
        }
    } catch (...) {
        return 0;
    }
    std::size_t count = 0;
    for (const std::string& name : names) {
        try {
            const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
            if (!removeIfOrphaned(path)) continue;
            ++count;
            if (removed) removed(path);
        } catch (...) {
        }
    }
    return count;
}

std::string literal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace dlk::pieces
