#include "host/file_ops.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/piece_lock.h"

namespace dlk::host {
namespace {

inline constexpr size_t kChunk = 64 * 1024;
inline constexpr size_t kKernelChunk = 8 * 1024 * 1024;  // per copy_file_range call

// Sole owner of a descriptor, where -1 means none. Copying is deleted because two owners would
// close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it, for when someone else closes it or the result of
    // close matters.
    int release() { return std::exchange(fd_, -1); }
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads up to n bytes, retrying interrupted reads; -1 on error.
ssize_t readSome(int fd, void* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// write may take only part of the data: if 40000 of 65536 bytes go out, the loop continues with
// the other 25536.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Asks the kernel to start writing out the n bytes just written at from:
// a sync that follows the copy then waits for what is left, not for all
// of it. Nothing is waited for here, and an error changes nothing (the
// pages are written later as usual).
void startWriteback(int out, off_t from, off_t n) {
    (void)::sync_file_range(out, from, n, SYNC_FILE_RANGE_WRITE);
}

enum class KernelCopy { kDone, kRefused, kFailed };

// Runs one of the kernel's copy calls until in's end. kRefused: the call
// was refused (refuses(errno)) or found nothing before it copied a byte,
// and the next way takes over from where it stopped.
template <class Call, class Copied>
KernelCopy kernelCopy(Call call, bool (*refuses)(int err), bool& any, Copied& copied) {
    for (;;) {
        const ssize_t n = call();
        if (n > 0) {
            any = true;
            copied(n);
            continue;
        }
        if (n == 0 && any) return KernelCopy::kDone;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !refuses(errno)) return KernelCopy::kFailed;
        return KernelCopy::kRefused;
    }
}

// Copies from in's position to its end, starting the disk's writes as it
// goes. The kernel copies between the two files itself where it can: first
// copy_file_range (on a file system that can, no copy of the data at all),
// then, across file systems (a temporary in RAM to a disk), sendfile; both
// without a pass through this process. Where the kernel refuses (a file
// system or kernel without either, a file such as those in /proc that
// claims no length) the bytes go through a buffer from where it stopped.
bool copyBytes(int in, int out) {
    off_t at = ::lseek(out, 0, SEEK_CUR);
    if (at < 0) at = 0;
    const auto copied = [&](ssize_t n) {
        startWriteback(out, at, n);
        at += n;
    };
    bool any = false;
    KernelCopy k = kernelCopy(
        [&] { return ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0); },
        [](int e) { return e == EXDEV || e == ENOSYS || e == EINVAL || e == EOPNOTSUPP; }, any,
        copied);
    if (k != KernelCopy::kRefused) return k == KernelCopy::kDone;
    k = kernelCopy([&] { return ::sendfile(out, in, nullptr, kKernelChunk); },
                   [](int e) { return e == EINVAL || e == ENOSYS; }, any, copied);
    if (k != KernelCopy::kRefused) return k == KernelCopy::kDone;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
        ssize_t r = readSome(in, buf.get(), kChunk);
        if (r < 0) return false;
        if (r == 0) return true;
        if (!writeAll(out, buf.get(), static_cast<size_t>(r))) return false;
        copied(r);
    }
}

// Says once what a sweep removed: the host has no log of its own.
void reportRemoved(const std::string& path) {
    std::fprintf(stderr, "dlk-host: removed %s, left by a writer that is gone\n", path.c_str());
}

// A temporary file beside a target, unlinked unless commit() renamed it
// over the target. It is a piece (common/piece_lock.h): locked while it is
// written, so the temporaries of a writer that died (killed, or the device
// losing power) are told apart from those being written, and removed by the
// next writer of the same target (and, for archives, of the same
// directory).
class TempBeside {
public:
    explicit TempBeside(const char* target, const char* orphans = nullptr)
        : target_(target), path_(target_ + ".XXXXXX") {
        const std::string dir = dlk::pieces::directoryOf(target_);
        dlk::pieces::sweep(dir, dlk::pieces::literal(dlk::pieces::nameOf(target_)) + ".??????",
                           reportRemoved);
        if (orphans != nullptr) dlk::pieces::sweep(dir, orphans, reportRemoved);
        made_ = piece_.createTemp(path_, 0600) == 0;
    }
    TempBeside(const TempBeside&) = delete;
    TempBeside& operator=(const TempBeside&) = delete;
    ~TempBeside() {
        // Removed before the lock goes, so that no sweep meets it unlocked.
        if (made_ && !committed_) ::unlink(path_.c_str());
        piece_.reset();
    }
    bool ok() const { return made_; }
    int fd() const { return piece_.fd(); }

    // Rename and close: the target is never seen half-written. Durable:
    // synced first, and the directory synced after, so the new name and
    // its bytes survive a power cut. The lock is held until the name is
    // the target's.
    enum class Sync { kDurable, kAtomicOnly };
    bool commit(Sync sync) {
        if (sync == Sync::kDurable && ::fsync(piece_.fd()) != 0) return false;
        if (::rename(path_.c_str(), target_.c_str()) != 0) return false;
        committed_ = true;
        if (piece_.close() != 0) return false;
        if (sync == Sync::kAtomicOnly) return true;
        Fd d(::open(dlk::pieces::directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() >= 0) ::fsync(d.get());
        return true;
    }

private:
    std::string target_;
    std::string path_;
    dlk::pieces::Piece piece_;
    bool made_ = false;
    bool committed_ = false;
};

// Checks both paths and opens the source of a copy or an archive: 0, or the
// result the caller returns.
int openSource(const char* src, const char* dst, Fd& in, struct stat& st) {
    if (src == nullptr || dst == nullptr || *src == '\0' || *dst == '\0') return kFileBadArgs;
    in.adopt(::open(src, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return kFileNoSource;
    // open succeeds on a directory when it is read-only, so directories are turned away here. st
    // stays filled for the caller.
    if (::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode)) return kFileNoSource;
    return 0;
}

}  // namespace

int shellExec(const char* cmd, char** out) {
    if (out != nullptr) *out = nullptr;
    if (cmd == nullptr) return -1;
    // The command's standard output comes back to the caller; its errors
    // (an interface that does not exist, a tool that is missing) go to
    // /dev/null, never onto the standard error of the module that asked,
    // and it reads /dev/null, never the module's own input.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    Fd reader(fds[0]);
    Fd writer(fds[1]);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    struct ActionsOwner {
        posix_spawn_file_actions_t* a;
        ~ActionsOwner() { ::posix_spawn_file_actions_destroy(a); }
    } owner{&actions};
    if (::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return -1;
    char sh[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(cmd), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) return -1;
    writer.reset();
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (out != nullptr && !text.empty()) {
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy != nullptr) {
            std::memcpy(copy, text.data(), text.size());
            copy[text.size()] = '\0';
            *out = copy;
        }
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

uint64_t partitionFreeSize(const char* path) {
    struct statvfs st {};
    if (path == nullptr || ::statvfs(path, &st) != 0) return 0;
    // Widened before multiplying: 2000000 blocks of 4096 bytes are 8192000000, too many for 32
    // bits.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

int copyFile(const char* src, const char* dst) {
    Fd in;
    struct stat st {};
    if (int rc = openSource(src, dst, in, st); rc != 0) return rc;
    TempBeside tmp(dst);
    if (!tmp.ok()) return kFileNoTarget;
    ::fchmod(tmp.fd(), st.st_mode & 0777);
    if (!copyBytes(in.get(), tmp.fd())) return kFileIo;
    // Not synced: its caller syncs a copy that must outlast a power cut
    // (the download's part file is synced once, after its mode and owner
    // are set); a second sync here would wait for the disk twice.
    return tmp.commit(TempBeside::Sync::kAtomicOnly) ? 0 : kFileCommit;
}

int gzipFile(const char* src, const char* dst) {
    Fd in;
    struct stat st {};
    if (int rc = openSource(src, dst, in, st); rc != 0) return rc;
    // Half archives of earlier writers in the same place go too.
    TempBeside tmp(dst, "*.gz.??????");
    if (!tmp.ok()) return kFileNoTarget;
    // zlib writes through its own descriptor; ours stays open for the fsync.
    Fd zfd(::dup(tmp.fd()));
    if (zfd.get() < 0) return kFileNoTarget;
    gzFile gz = ::gzdopen(zfd.get(), "wb");
    if (gz == nullptr) return kFileNoTarget;
    zfd.release();  // owned by gz now
    std::unique_ptr<char[]> buf(new char[kChunk]);
    bool ok = true;
    for (;;) {
        ssize_t r = readSome(in.get(), buf.get(), kChunk);
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        if (::gzwrite(gz, buf.get(), static_cast<unsigned>(r)) != static_cast<int>(r)) {
            ok = false;
            break;
        }
    }
    const bool closed = ::gzclose(gz) == Z_OK;
    if (!ok) return kFileIo;
    if (!closed) return kFileCommit;
    return tmp.commit(TempBeside::Sync::kDurable) ? 0 : kFileCommit;
}

char* md5File(const char* path) {
    if (path == nullptr) return nullptr;
    Fd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return nullptr;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return nullptr;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
        ssize_t r = readSome(in.get(), buf.get(), kChunk);
        if (r < 0) return nullptr;
        if (r == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(r)) != 1) return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) return nullptr;
    // Two digits for each of the 16 bytes plus the terminator: 33 bytes.
    char* hex = static_cast<char*>(std::malloc(2 * len + 1));
    if (hex == nullptr) return nullptr;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    hex[2 * len] = '\0';
    return hex;
}

}  // namespace dlk::host
