#include "Framework/Network/download_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Framework/Network/file_worker.h"
#include "common/c_boundary.h"
#include "common/log_prefix.h"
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

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void closeFile(DownloadFile& f) noexcept {
    if (f.fd < 0) return;
    if (::close(f.fd) != 0) {
        DLK_LOGE("Close %s Error: %s\n", f.writePath.c_str(), std::strerror(errno));
        f.syncFailed = true;
    }
    f.fd = -1;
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
    if (!post) return;
    postFileTask([f] { drain(*f); }, done);
}

void finishFile(DownloadFile& f, bool transferOk) noexcept {
    drain(f);
    if (f.fd >= 0 && transferOk && !f.writeFailed.load()) {
        // EINVAL: the file (a device, a pipe) cannot be synced; nothing is lost.
        if (::fdatasync(f.fd) != 0 && errno != EINVAL) {
            DLK_LOGE("Sync %s Error: %s\n", f.writePath.c_str(), std::strerror(errno));
            f.syncFailed = true;
        }
    }
    closeFile(f);
    if (!transferOk || f.writeFailed.load() || f.syncFailed || !f.viaTmp) return;
    const int rc = CopyFile(f.writePath.c_str(), f.partPath.c_str());
    if (rc != 0) {
        // The temporary file holds the complete download: keep it.
        DLK_LOGE("Copy %s --> %s Error: %d, the received data stays in %s\n", f.writePath.c_str(),
                 f.destPath.c_str(), rc, f.writePath.c_str());
        f.copyFailed = true;
        f.kept = true;
        ::unlink(f.partPath.c_str());
        return;
    }
    if (!syncPath(f.partPath)) {
        DLK_LOGE("Sync %s Error: %s\n", f.partPath.c_str(), std::strerror(errno));
        f.syncFailed = true;
        return;
    }
    ::unlink(f.writePath.c_str());
}

bool commitFile(DownloadFile& f) noexcept {
    if (f.partPath.empty()) return f.placed = true;  // written directly
    if (::rename(f.partPath.c_str(), f.destPath.c_str()) != 0) {
        DLK_LOGE("Rename %s --> %s Error: %s\n", f.partPath.c_str(), f.destPath.c_str(),
                 std::strerror(errno));
        ::unlink(f.partPath.c_str());
        return false;
    }
    f.placed = true;
    try {
        const std::string dir = directoryOf(f.destPath);
        if (!syncPath(dir)) {
            DLK_LOGE("Sync directory %s Error: %s\n", dir.c_str(), std::strerror(errno));
        }
    } catch (...) {
    }
    return true;
}

void discardFile(DownloadFile& f) noexcept {
    drain(f);
    closeFile(f);
    if (f.partPath.empty()) return;  // the destination itself: never removed
    if (!f.kept) ::unlink(f.writePath.c_str());
    if (f.viaTmp) ::unlink(f.partPath.c_str());
}

}  // namespace dlk::net
