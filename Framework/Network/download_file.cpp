#include "Framework/Network/download_file.h"

#include <fcntl.h>
#include <unistd.h>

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

// Writes the staged bytes at the file's position. Runs on the worker.
void drain(DownloadFile& f) noexcept {
    std::string chunk;
    {
        std::lock_guard<std::mutex> lock(f.m);
        chunk.swap(f.staged);
        f.drainQueued = false;
    }
    if (chunk.empty()) return;
    std::size_t done = 0;
    while (done < chunk.size() && !f.writeFailed.load() && f.fd >= 0) {
        const ssize_t rc = ::write(f.fd, chunk.data() + done, chunk.size() - done);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            DLK_LOGE("Write %s Error: %s\n", f.writePath.c_str(),
                     rc < 0 ? std::strerror(errno) : "nothing written");
            f.writeFailed = true;
            break;
        }
        done += static_cast<std::size_t>(rc);
    }
    f.written += done;
    f.pending -= chunk.size();
    g_pendingTotal -= chunk.size();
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
            f->staged.append(data, n);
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
