#include "Framework/Network/download_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "Framework/Network/file_worker.h"
#include "Framework/Network/new_file_mode.h"
#include "common/c_boundary.h"
#include "common/device_paths.h"
#include "common/library_log.h"
#include "common/piece_lock.h"
#include "dlk_host.h"

namespace dlk::net {

namespace {

// Bytes a download may have handed over and not yet written, and the same
// for all downloads together. A few hundred KiB per download keep the disk
// busy between two turns of the loop; the total bounds the memory (24
// modules share the device's) and the copying one turn of the loop does.
constexpr std::uint64_t kFileBound = 512 * 1024;
constexpr std::uint64_t kTotalBound = 8 * 1024 * 1024;

std::atomic<std::uint64_t> g_pendingTotal{0};

using BlockPtr = std::unique_ptr<DownloadFile::Block>;

// Blocks the worker has written out, filled again by the loop. Blocks that
// go back and forth between the two threads would otherwise be freed by
// one and allocated by the other, and the allocator's lock, taken by both
// for every block, made the loop wait for the worker. The pool keeps at
// most the bound on staged bytes and empties whenever nothing is staged.
struct BlockPool {
    std::mutex m;
    std::vector<BlockPtr> spare;  // guarded by m
};
constexpr std::size_t kPoolBlocks = kTotalBound / DownloadFile::kBlockBytes;

BlockPool& pool() noexcept {
    static BlockPool* p = new BlockPool;  // never destroyed, like the worker
    return *p;
}

// Loop. Throws std::bad_alloc.
BlockPtr takeBlock() {
    BlockPool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.m);
        if (!p.spare.empty()) {
            BlockPtr b = std::move(p.spare.back());
            p.spare.pop_back();
            b->used = 0;
            return b;
        }
    }
    return BlockPtr(new DownloadFile::Block);  // not make_unique: no zeroing
}

// Worker, once the blocks' bytes are no longer pending.
void giveBack(std::vector<BlockPtr>& blocks) noexcept {
    BlockPool& p = pool();
    std::vector<BlockPtr> freed;
    {
        std::lock_guard<std::mutex> lock(p.m);
        for (BlockPtr& b : blocks) {
            if (p.spare.size() >= kPoolBlocks) break;
            try {
                p.spare.push_back(std::move(b));
            } catch (...) {
                break;
            }
        }
        if (g_pendingTotal.load() == 0) freed.swap(p.spare);
    }
    blocks.clear();  // those the pool did not keep
}

// Writes the blocks at the file's position, up to 16 blocks per writev.
// The bytes written (all of them unless a write failed).
std::size_t writeBlocks(DownloadFile& f, const std::vector<BlockPtr>& blocks) noexcept {
    constexpr int kIov = 16;
    std::size_t done = 0;   // over all blocks
    std::size_t first = 0;  // the first block not yet written out
    std::size_t skip = 0;   // bytes of blocks[first] already written
    while (first < blocks.size() && !f.writeFailed.load() && f.fd >= 0) {
        iovec iov[kIov];
        int count = 0;
        for (std::size_t i = first; i < blocks.size() && count < kIov; ++i) {
            const std::size_t from = i == first ? skip : 0;
            iov[count].iov_base = blocks[i]->data + from;
            iov[count].iov_len = blocks[i]->used - from;
            ++count;
        }
        const ssize_t rc = ::writev(f.fd, iov, count);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            DLK_LOGE("Write %s Error: %s\n", f.writePath.c_str(),
                     rc < 0 ? std::strerror(errno) : "nothing written");
            f.writeFailed = true;
            break;
        }
        done += static_cast<std::size_t>(rc);
        std::size_t left = static_cast<std::size_t>(rc);
        while (first < blocks.size() && left >= blocks[first]->used - skip) {
            left -= blocks[first]->used - skip;
            skip = 0;
            ++first;
        }
        skip += left;
    }
    return done;
}

// Writes the staged bytes at the file's position. Runs on the worker.
void drain(DownloadFile& f) noexcept {
    std::vector<BlockPtr> blocks;
    {
        std::lock_guard<std::mutex> lock(f.m);
        blocks.swap(f.staged);
        f.drainQueued = false;
    }
    if (blocks.empty()) return;
    std::size_t size = 0;
    for (const auto& b : blocks) size += b->used;
    f.written += writeBlocks(f, blocks);
    f.pending -= size;
    g_pendingTotal -= size;
    giveBack(blocks);
}

bool syncPath(const std::string& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    return ::close(fd) == 0 && ok;
}

// Closes the descriptor written through. A piece keeps its lock (on a
// duplicate) until it is renamed or removed.
void closeFile(DownloadFile& f) noexcept {
    if (f.fd < 0) return;
    const int rc = f.writePiece.held()  ? f.writePiece.closeKeepingLock()
                   : ::close(f.fd) == 0 ? 0
                                        : -errno;
    if (rc != 0) {
        DLK_LOGE("Close %s Error: %s\n", f.writePath.c_str(), std::strerror(-rc));
        f.syncFailed = true;
    }
    f.fd = -1;
}

void logRemoved(const std::string& path) {
    DLK_LOGW("Removed %s, left by a download whose process is gone\n", path.c_str());
}

// The replaced file's mode, and its owner and group where this process may
// set them (a process that is not root may give a file one of its own
// groups), or the mode of a new file. A destination with several links is
// rewritten in place at the commit instead, keeping everything it has.
void takeIdentity(DownloadFile& f, int fd) noexcept {
    struct stat st {};
    if (::stat(f.destPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (::fchmod(fd, newFileMode()) != 0) {
            DLK_LOGE("Mode of %s Error: %s\n", f.partPath.c_str(), std::strerror(errno));
        }
        return;
    }
    if (st.st_nlink > 1) {
        f.inPlace = true;
        return;
    }
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    // After the owner: changing it clears the set-id bits.
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
        DLK_LOGE("Mode of %s Error: %s\n", f.partPath.c_str(), std::strerror(errno));
    }
}

// Rewrites a destination with several links from the complete part file:
// every name sees the new bytes, and the file keeps its owner, mode and
// links. Not atomic: a reader during the copy sees the file change.
bool rewriteInPlace(const DownloadFile& f) noexcept {
    const int in = ::open(f.partPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(f.destPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = out >= 0;
    while (ok) {
        const ssize_t n = ::sendfile(out, in, nullptr, 1 << 20);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) ok = false;
    if (out >= 0 && ::close(out) != 0) ok = false;
    ::close(in);
    return ok;
}

// 64-bit FNV-1a: a short, stable name for a destination path.
std::uint64_t nameHash(const std::string& text) noexcept {
    std::uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Keeps the complete temporary file under the destination's kept name,
// replacing an older one.
void keepTemporary(DownloadFile& f) noexcept {
    struct stat st {};
    const bool older = ::lstat(f.keptPath.c_str(), &st) == 0;
    f.kept = true;
    // It is the only complete copy now; a sync makes it outlast a power cut
    // where /tmp is on a disk.
    if (!syncPath(f.writePath)) {
        DLK_LOGE("Sync %s Error: %s\n", f.writePath.c_str(), std::strerror(errno));
    }
    // Failing that, the data stays under the temporary's own name.
    if (f.keptPath.empty() || ::rename(f.writePath.c_str(), f.keptPath.c_str()) != 0) return;
    f.writePiece.renamed(f.keptPath);
    if (older) {
        DLK_LOGW("Replaced the older kept copy %s of %s\n", f.keptPath.c_str(), f.destPath.c_str());
    }
}

// The copy beside the destination failed or may not have reached the disk:
// removes it and keeps the complete temporary file, unless a cancel has
// removed that meanwhile. True when it was kept.
bool keepReceived(DownloadFile& f) noexcept {
    f.copyFailed = true;
    ::unlink(f.partPath.c_str());
    f.partPiece.reset();
    struct stat st {};
    if (::stat(f.writePath.c_str(), &st) != 0) return false;
    keepTemporary(f);
    return true;
}

// Directory listings for sweepBeside, each read once and used for
// kListingNs: downloads to many destinations in one directory read it once
// rather than once each, which cost more with every part file it gained.
// A piece whose process died after its directory was read is found by a
// download that begins once the listing is out of date. Only the names a
// piece can have are kept, sorted. Loop thread only.
constexpr std::uint64_t kListingNs = 1000ULL * 1000 * 1000;
constexpr std::size_t kListingsKept = 16;

struct Listing {
    std::uint64_t readAt = 0;  // uv_hrtime
    std::set<std::string> names;
};

bool mayBePiece(const std::string& name) noexcept {
    constexpr std::string_view kPart = ".part";
    const std::string_view n(name);
    if (n.size() > kPart.size() && n.substr(n.size() - kPart.size()) == kPart) return true;
    // "<...>.part.XXXXXX"
    return n.size() > kPart.size() + 7 && n.substr(n.size() - 12, 6) == ".part.";
}

// Throws std::bad_alloc.
std::set<std::string>& listingOf(const std::string& dir) {
    static auto* listings = new std::map<std::string, Listing>;  // never destroyed
    const std::uint64_t now = uv_hrtime();
    auto found = listings->find(dir);
    if (found != listings->end() && now - found->second.readAt < kListingNs) {
        return found->second.names;
    }
    for (auto it = listings->begin(); it != listings->end();) {
        it = now - it->second.readAt >= kListingNs || listings->size() > kListingsKept
                 ? listings->erase(it)
                 : std::next(it);
    }
    Listing fresh;
    fresh.readAt = now;
    if (DIR* d = ::opendir(dir.c_str())) {
        try {
            while (const dirent* e = ::readdir(d)) {
                std::string n(e->d_name);
                if (mayBePiece(n)) fresh.names.insert(std::move(n));
            }
        } catch (...) {
            ::closedir(d);
            throw;
        }
        ::closedir(d);
    }
    Listing& kept = (*listings)[dir];
    kept = std::move(fresh);
    return kept.names;
}

// Loop only: the downloads whose write task is due at the end of the turn,
// each with its continuation.
using DueDrain = std::pair<std::shared_ptr<DownloadFile>, void (*)()>;
std::vector<DueDrain>& dueDrains() noexcept {
    static auto* due = new std::vector<DueDrain>;  // never destroyed, like the worker
    return *due;
}

void postDrain(const std::shared_ptr<DownloadFile>& f, void (*done)()) noexcept {
    f->drainDue = false;
    postFileTask(
        f->lane, [f] { drain(*f); }, done);
}

}  // namespace

bool totalHasRoom() noexcept { return g_pendingTotal.load() < kTotalBound; }

bool hasRoom(const DownloadFile& f) noexcept {
    return f.pending.load() < kFileBound && g_pendingTotal.load() < kTotalBound;
}

void stage(const std::shared_ptr<DownloadFile>& f, const char* data, std::size_t n,
           void (*done)()) noexcept {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(f->m);
        try {
            std::size_t left = n;
            while (left > 0) {
                if (f->staged.empty() || f->staged.back()->used == DownloadFile::kBlockBytes) {
                    f->staged.push_back(takeBlock());
                }
                DownloadFile::Block& b = *f->staged.back();
                const std::size_t take = std::min(left, DownloadFile::kBlockBytes - b.used);
                std::memcpy(b.data + b.used, data + (n - left), take);
                b.used += take;
                left -= take;
            }
        } catch (...) {
            dlk::outOfMemoryExit();
        }
        post = !f->drainQueued;
        f->drainQueued = true;
    }
    f->pending += n;
    g_pendingTotal += n;
    if (post) {
        // One write task per download and turn, not one per chunk: every
        // task costs both threads a hand-over, and a chunk is 16 KiB.
        f->drainDue = true;
        try {
            dueDrains().emplace_back(f, done);
        } catch (...) {
            dlk::outOfMemoryExit();
        }
    }
    // At its bound the download pauses until this batch is written: the
    // worker starts on it now rather than at the end of the turn.
    if (f->drainDue && !hasRoom(*f)) postDrain(f, done);
}

void postStagedDrains() noexcept {
    std::vector<DueDrain>& due = dueDrains();
    if (due.empty()) return;
    std::vector<DueDrain> now;
    now.swap(due);
    for (DueDrain& d : now) {
        if (d.first->drainDue) postDrain(d.first, d.second);
    }
    // Kept for the next turn: no allocation once the list has its size.
    now.clear();
    if (due.empty()) due.swap(now);
}

void finishFile(DownloadFile& f, bool transferOk) noexcept {
    drain(f);
    // The temporary under /tmp is not synced: it is read back into the part
    // file right away and removed, and the part file is synced before it
    // takes the destination's name. A part file written directly gets its
    // mode and owner first, so its one sync covers them too.
    if (f.fd >= 0 && transferOk && !f.writeFailed.load() && !f.viaTmp) {
        if (!f.partPath.empty()) takeIdentity(f, f.fd);
        // EINVAL: the file (a device, a pipe) cannot be synced; nothing is lost.
        if (::fsync(f.fd) != 0 && errno != EINVAL) {
            DLK_LOGE("Sync %s Error: %s\n", f.writePath.c_str(), std::strerror(errno));
            f.syncFailed = true;
        }
    }
    closeFile(f);
    if (!transferOk || f.writeFailed.load() || f.syncFailed || !f.viaTmp) return;
    const int rc = CopyFile(f.writePath.c_str(), f.partPath.c_str());
    if (rc != 0) {
        if (keepReceived(f)) {
            DLK_LOGE("Copy %s --> %s Error: %d, the received data stays in %s\n",
                     f.writePath.c_str(), f.destPath.c_str(), rc, f.writePiece.path().c_str());
        } else {
            DLK_LOGE("Copy %s --> %s Error: %d\n", f.writePath.c_str(), f.destPath.c_str(), rc);
        }
        f.writePiece.reset();
        return;
    }
    // The copy is the download's piece from here on. Taken back only when
    // its name still holds the copy (nothing removed it meanwhile).
    if (const int locked = f.partPiece.adopt(f.partPath); locked != 0) {
        DLK_LOGE("Lock %s Error: %s\n", f.partPath.c_str(), std::strerror(-locked));
        f.syncFailed = true;
        return;
    }
    // CopyFile promises a full copy, not a durable one (the reference host
    // leaves it unsynced): the one sync here, after the mode and owner are
    // set, is what the rename relies on.
    takeIdentity(f, f.partPiece.fd());
    if (::fsync(f.partPiece.fd()) != 0 && errno != EINVAL) {
        const int err = errno;
        // The part file may not hold the bytes: the temporary is still the
        // one complete copy, kept as when the copy fails.
        if (keepReceived(f)) {
            DLK_LOGE("Sync %s Error: %s, the received data stays in %s\n", f.partPath.c_str(),
                     std::strerror(err), f.writePiece.path().c_str());
        } else {
            DLK_LOGE("Sync %s Error: %s\n", f.partPath.c_str(), std::strerror(err));
        }
        f.writePiece.reset();
        return;
    }
    ::unlink(f.writePath.c_str());
    f.writePiece.reset();
}

bool commitFile(DownloadFile& f) noexcept {
    if (f.partPath.empty()) return f.placed = true;  // written directly
    dlk::pieces::Piece& piece = f.viaTmp ? f.partPiece : f.writePiece;
    if (f.inPlace) {
        if (!rewriteInPlace(f)) {
            DLK_LOGE("Write %s in place Error: %s\n", f.destPath.c_str(), std::strerror(errno));
            ::unlink(f.partPath.c_str());
            piece.reset();
            return false;
        }
        ::unlink(f.partPath.c_str());
        piece.reset();
    } else {
        if (::rename(f.partPath.c_str(), f.destPath.c_str()) != 0) {
            DLK_LOGE("Rename %s --> %s Error: %s\n", f.partPath.c_str(), f.destPath.c_str(),
                     std::strerror(errno));
            ::unlink(f.partPath.c_str());
            piece.reset();
            return false;
        }
        // The lock went with the file; it is no piece any more.
        piece.reset();
    }
    f.placed = true;
    try {
        const std::string dir = dlk::pieces::directoryOf(f.destPath);
        if (!syncPath(dir)) {
            DLK_LOGE("Sync directory %s Error: %s\n", dir.c_str(), std::strerror(errno));
        }
        // Data kept from an earlier download that could not be placed is
        // out of date now.
        if (!f.keptPath.empty() && ::unlink(f.keptPath.c_str()) == 0) {
            DLK_LOGW("Removed the kept copy %s: %s is downloaded\n", f.keptPath.c_str(),
                     f.destPath.c_str());
        }
    } catch (...) {
    }
    return true;
}

void discardFile(DownloadFile& f) noexcept {
    drain(f);
    closeFile(f);
    if (f.partPath.empty()) return;  // the destination itself: never removed
    // Removed before their locks go, so that no sweep meets them unlocked.
    if (!f.kept) ::unlink(f.writePath.c_str());
    if (f.viaTmp) ::unlink(f.partPath.c_str());
    f.writePiece.reset();
    f.partPiece.reset();
}

void sweepBeside(const std::string& destPath) noexcept {
    try {
        const std::string dir = dlk::pieces::directoryOf(destPath);
        std::set<std::string>& names = listingOf(dir);
        // Only the names that begin with the destination's name and a dot
        // can match: a lookup in the sorted listing, not a walk through it.
        std::string prefix = dlk::pieces::nameOf(destPath) + ".";
        auto it = names.lower_bound(prefix);
        if (it == names.end() || it->compare(0, prefix.size(), prefix) != 0) return;
        const std::string literal = dlk::pieces::literal(prefix.substr(0, prefix.size() - 1));
        const std::string part = literal + ".*.part";
        // The copies the host was writing into a part file.
        const std::string copy = literal + ".*.part.??????";
        while (it != names.end() && it->compare(0, prefix.size(), prefix) == 0) {
            const bool piece = ::fnmatch(part.c_str(), it->c_str(), 0) == 0 ||
                               ::fnmatch(copy.c_str(), it->c_str(), 0) == 0;
            const std::string path = dir == "/" ? "/" + *it : dir + "/" + *it;
            if (piece && dlk::pieces::removeIfOrphaned(path)) {
                logRemoved(path);
                it = names.erase(it);
            } else {
                ++it;
            }
        }
    } catch (...) {
    }
}

void sweepTemporaries() noexcept {
    try {
        dlk::pieces::sweep(dlk::paths::resolve(dlk::paths::kDownloadTmpDir), "*.dl", logRemoved);
    } catch (...) {
    }
}

std::string followLinks(const std::string& path) {
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) return at;
        const std::string to(target, static_cast<std::size_t>(n));
        at = to[0] == '/' ? to : dlk::pieces::directoryOf(at) + "/" + to;
    }
    return path;  // a loop, or deeper than the kernel follows
}

std::string keptPathFor(const std::string& dlDir, const std::string& destPath) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t slash = destPath.rfind('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    std::string out;
    out.reserve(dlDir.size() + 1 + (destPath.size() - nameAt) + 1 + 16 + 5);
    out.append(dlDir).append(1, '/').append(destPath, nameAt).append(1, '_');
    const std::uint64_t h = nameHash(destPath);
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xF]);
    out.append(".kept");
    return out;
}

}  // namespace dlk::net
