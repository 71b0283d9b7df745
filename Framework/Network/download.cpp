// Asynchronous downloads.
//
// Placement: while "/tmp/" has at least 100 MiB free and the destination
// lies elsewhere, the file is written to "/tmp/dl/<name>_<id>.dl" and copied
// beside the destination once the transfer has ended, so slow flash is
// written once, at the end; otherwise "DEST.<id>.part" is written directly.
// Every file operation after the open runs on the file worker.
//
// Finish: the loop decides the outcome. A transfer libcurl completed with a
// 2xx reply, whose file reached the disk intact and which nobody cancelled
// meanwhile, is committed (renamed onto the destination) and then reported
// with 0; every other outcome discards the download's files first and then
// makes the completion call, unless the request had it already.
#include "Framework/Network/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "Framework/Network/download_file.h"
#include "Framework/Network/engine.h"
#include "Framework/Network/file_worker.h"
#include "Framework/Network/loggable_url.h"
#include "Framework/Network/request_paths.h"
#include "Framework/Network/request_table.h"
#include "Framework/Network/transport_policy.h"
#include "Framework/Network/url_scheme.h"
#include "common/c_boundary.h"
#include "common/device_paths.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::net {

namespace {

// At least this much free under "/tmp/" selects the temporary file.
constexpr std::uint64_t kTmpMinFree = 104857600;  // 100 MiB
constexpr long kLowSpeedLimit = 10000;            // bytes per second
constexpr long kLowSpeedTime = 10;                // seconds
constexpr long kConnectTimeout = 10;              // seconds
constexpr long kReceiveBuffer = 100 * 1024;       // bytes per receive chunk at most
constexpr std::int64_t kScanMinRate = 10000;      // bytes per second on average
constexpr std::uint32_t kScanStallSeconds = 10;
constexpr std::int32_t kScanMaxSeconds = 1800;

std::uint32_t g_TotalDownloads = 0;

// The text after the last '/', or the whole text when it has none.
const char* lastComponent(const char* text) noexcept {
    const char* slash = std::strrchr(text, '/');
    return slash != nullptr ? slash + 1 : text;
}

// "mkdir -p": every missing component, existing ones accepted. The folder
// itself is tried first: it is usually the only one missing.
void makeDirs(const std::string& dir) noexcept {
    if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
    try {
        for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
            if (pos != dir.size() && dir[pos] != '/') continue;
            std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                DLK_LOGE("mkdir %s: %s\n", part.c_str(), std::strerror(errno));
                return;
            }
        }
    } catch (...) {
    }
}

// The part file is made beside the destination: a destination that names a
// directory, or lies in a directory that does not exist or cannot be
// written, is refused now rather than failing at the end. isDir: what the
// destination is, looked at by the caller. lookAtDir: the directory is
// looked at only when the part file is not made in it now (through the
// temporary file it is made at the end); otherwise its making is the test.
bool destinationWritable(const std::string& dest, bool isDir, bool lookAtDir) noexcept {
    try {
        if (dest.empty() || dest.back() == '/' || isDir) return false;
        if (!lookAtDir) return true;
        const std::size_t slash = dest.rfind('/');
        std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash);
        if (dir.empty()) dir = "/";
        return ::access(dir.c_str(), W_OK | X_OK) == 0;
    } catch (...) {
        return false;
    }
}

// libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int abortCancelled(const InetRequest& req) noexcept {
    DLK_LOGD("Cancel Download: %s\n", req.reqId.c_str());
    return -28;
}

int __progressCb(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                 curl_off_t /*ulnow*/) noexcept {
    auto* req = static_cast<InetRequest*>(clientp);
    // A cancelled request has had its last call: its caller may have freed
    // the context in the completion call that the cancel made.
    if (req->bCancel != 0) return abortCancelled(*req);
    if (req->pOnProgressCb != nullptr && req->iType == kDownload) {
        int percent = 0;
        if (dltotal > 0) {
            percent =
                static_cast<int>(static_cast<double>(dlnow) * 100.0 / static_cast<double>(dltotal));
        }
        req->pOnProgressCb(req->url.c_str(), req->reqId.c_str(),
                           static_cast<std::uint8_t>(percent & 0xFF), req->pUserData);
    }
    if (req->bCancel != 0) return abortCancelled(*req);  // cancelled from the call just made
    return 0;
}

void release(const std::string& id) noexcept {
    std::unique_ptr<InetRequest> owned = requestTable().remove(id);
}

std::uint32_t writtenOf(const DownloadFile& f) noexcept {
    return static_cast<std::uint32_t>(f.written);
}

// The outcome of a finished transfer whose file task is done.
int outcomeOf(const DownloadFile& f, CURLcode result) noexcept {
    if (result != CURLE_OK) {
        return -(result == CURLE_ABORTED_BY_CALLBACK ? static_cast<int>(CURLE_OPERATION_TIMEDOUT)
                                                     : static_cast<int>(result));
    }
    // A file that did not reach the disk intact is not a success.
    if (f.writeFailed.load() || f.syncFailed || f.copyFailed) return -CURLE_WRITE_ERROR;
    return 0;
}

// Discards the download's files, then makes its completion call (a no-op
// when the request had it already: cancel, scan, shut-down) and releases it.
void endWithout(const std::string& id, const std::shared_ptr<DownloadFile>& f, int status) {
    postFileTask(
        f->lane, [f] { discardFile(*f); },
        [id, f, status] {
            InetRequest* req = requestTable().find(id);
            if (req == nullptr) return;
            completeOnce(*req, nullptr, writtenOf(*f), status);
            release(id);
        });
}

// Loop: the file task of a finished transfer is done; decide the outcome.
void onFileFinished(const std::string& id, CURLcode result) {
    InetRequest* req = requestTable().find(id);
    if (req == nullptr) return;
    std::shared_ptr<DownloadFile> f = req->file;
    const int status = outcomeOf(*f, result);
    if (req->bCancel != 0 || status != 0) {
        endWithout(id, f, status);
        return;
    }
    // From here on the outcome is a success; a cancel changes nothing.
    req->bCommitted = true;
    postFileTask(
        f->lane, [f] { (void)commitFile(*f); },
        [id, f] {
            InetRequest* r = requestTable().find(id);
            if (r == nullptr) return;
            completeOnce(*r, nullptr, writtenOf(*f), f->placed ? 0 : -CURLE_WRITE_ERROR);
            release(id);
        });
}

// The write hook's notice that the worker wrote a batch: paused transfers
// may go on.
void onChunkWritten() noexcept { resumeAtTurnEnd(); }

// Opens the file the transfer writes: a new file, locked as the download's
// piece (never an existing one), or the destination itself when it is not a
// regular file.
int openTarget(DownloadFile& f) noexcept {
    if (f.partPath.empty()) {
        // Without blocking the loop: a FIFO without reader fails at once
        // (ENXIO) instead of holding the loop until a reader comes. The
        // writes then block as usual, on the file thread.
        const int fd = ::open(f.writePath.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return -errno;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int err = -errno;
            ::close(fd);
            return err;
        }
        return fd;
    }
    // Made 0600 by the open itself, so there is no moment in which others
    // may read it; it stays 0600 until it is complete, when it gets the
    // replaced file's mode or the one a new file gets. Only an umask that
    // takes the owner's bits away leaves another mode here.
    struct stat st {};
    if (const int rc = f.writePiece.create(f.writePath, O_WRONLY, 0600, &st); rc != 0) return rc;
    if ((st.st_mode & 0777) != 0600) (void)::fchmod(f.writePiece.fd(), 0600);
    return f.writePiece.fd();
}

}  // namespace

const char* startDownload(const char* pUrl, const char* pPath, InetCompleteCb pOnCompleteCb,
                          InetProgressCb pOnProgressCb, void* pUserData) noexcept {
    try {
        const std::string& tmpDir = requestPath(dlk::paths::kTmpDir);
        const std::uint64_t freeBytes = GetPartitionFreeSize(tmpDir.c_str());
        if (pUrl == nullptr || *pUrl == '\0' || pOnCompleteCb == nullptr) return nullptr;
        if (!hasHttpScheme(pUrl)) {
            DLK_LOGE("Download refused, not an http or https URL: %s\n", loggableUrl(pUrl).c_str());
            return nullptr;
        }
        // Filtered out, the line costs no text made for it.
        if (dlk::log::levelEnabled(LOG_Debug)) {
            DLK_LOGD("Begin Download: %s --> %s\n", loggableUrl(pUrl).c_str(),
                     pPath != nullptr ? pPath : "(null)");
        }
        if (!running()) {
            DLK_LOGE("Add Handle Error: %d\n", static_cast<int>(CURLM_BAD_HANDLE));
            return nullptr;
        }

        auto req = newRequest(kDownload, pUrl, pOnCompleteCb, pUserData);
        if (!req) return nullptr;
        req->pOnProgressCb = pOnProgressCb;
        req->iStartTime = monotonicSecond();

        req->savePath =
            pPath != nullptr ? std::string(pPath) : "./" + std::string(lastComponent(pUrl));
        if (req->savePath.size() > kMaxPathLength) {
            DLK_LOGE("Download path longer than %zu characters: %s\n", kMaxPathLength,
                     req->savePath.c_str());
            return nullptr;
        }
        auto file = std::make_shared<DownloadFile>();
        // One look at the destination; a symlink (followed further only
        // then) stays: the file it leads to is the one replaced.
        struct stat destStat {};
        bool exists = ::lstat(req->savePath.c_str(), &destStat) == 0;
        if (exists && S_ISLNK(destStat.st_mode)) {
            file->destPath = followLinks(req->savePath);
            exists = ::stat(req->savePath.c_str(), &destStat) == 0;
        } else {
            file->destPath = req->savePath;
        }
        const bool special = exists && !S_ISREG(destStat.st_mode) && !S_ISDIR(destStat.st_mode);
        if (special) {
            // A device or a pipe: written directly, there is nothing to replace.
            file->writePath = req->savePath;
        } else {
            file->viaTmp = freeBytes >= kTmpMinFree && req->savePath.rfind(tmpDir, 0) != 0;
            if (!destinationWritable(file->destPath, exists && S_ISDIR(destStat.st_mode),
                                     file->viaTmp)) {
                DLK_LOGE("Download destination cannot be written: %s\n", req->savePath.c_str());
                return nullptr;
            }
            file->partPath = file->destPath + "." + req->reqId + ".part";
            if (file->viaTmp) {
                const std::string& dlDir = requestPath(dlk::paths::kDownloadTmpDir);
                file->writePath =
                    dlDir + "/" + lastComponent(req->savePath.c_str()) + "_" + req->reqId + ".dl";
                if (file->writePath.size() > kMaxPathLength) {
                    DLK_LOGE("Download temporary path longer than %zu characters: %s\n",
                             kMaxPathLength, file->writePath.c_str());
                    return nullptr;
                }
                file->keptPath = keptPathFor(dlDir, file->destPath);
            } else {
                file->writePath = file->partPath;
            }
        }
        req->tmpPath = file->writePath;

        // What a download to this destination left when its process died.
        if (!file->partPath.empty()) sweepBeside(file->destPath);
        if (!startFileWorker(loop())) return nullptr;
        reserveDescriptorsFor(requestTable().size() + 1);
        int fd = openTarget(*file);
        if (fd == -ENOENT && file->viaTmp) {
            // The download folder under "/tmp/" is made when a temporary
            // finds it missing (the first download, or after something
            // removed it), not looked for on every request.
            makeDirs(requestPath(dlk::paths::kDownloadTmpDir));
            fd = openTarget(*file);
        }
        // A pipe without reader: the download is accepted and ends with -23
        // on the next loop turn, without a transfer, as a write to it would.
        const bool noReader = fd == -ENXIO && file->partPath.empty();
        if (fd < 0 && !noReader) {
            DLK_LOGE("Open %s Error: %s\n", file->writePath.c_str(), std::strerror(-fd));
            return nullptr;
        }
        if (noReader) {
            DLK_LOGE("Open %s Error: %s, nothing reads from it\n", file->writePath.c_str(),
                     std::strerror(ENXIO));
            file->writeFailed = true;
        } else {
            file->fd = fd;
        }
        req->file = file;

        CURL* easy = req->easy.get();
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, __writeDataCb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, req.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, req.get());
        curl_easy_setopt(easy, CURLOPT_URL, req->url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, __progressCb);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, req.get());
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        if (!applyTransportPolicy(easy, Transport::kHttp)) {
            DLK_LOGE("Download refused, transport options not taken: %s\n",
                     loggableUrl(req->url.c_str()).c_str());
            postFileTask(
                file->lane, [file] { discardFile(*file); }, nullptr);
            return nullptr;
        }

        DLK_LOGD("Download(%u): %s --> %p\n", g_TotalDownloads, req->reqId.c_str(),
                 static_cast<void*>(easy));
        ++g_TotalDownloads;

        if (noReader) {
            InetRequest* registered = requestTable().add(std::move(req));
            endSoon(*registered, CURLE_WRITE_ERROR);
            return registered->reqId.c_str();
        }
        CURLMcode rc = attach(*req);
        if (rc != CURLM_OK) {
            DLK_LOGE("Add Handle Error: %d\n", static_cast<int>(rc));
            postFileTask(
                file->lane, [file] { discardFile(*file); }, nullptr);
            return nullptr;
        }
        InetRequest* registered = requestTable().add(std::move(req));
        return registered->reqId.c_str();
    } catch (...) {
        DLK_LOGE("No memory for a download\n");
        return nullptr;
    }
}

std::size_t writeChunk(InetRequest& req, const char* data, std::size_t n) noexcept {
    DownloadFile& f = *req.file;
    // Refusing the chunk makes libcurl fail the transfer, so a damaged file
    // never ends as a success.
    if (f.writeFailed.load()) return 0;
    if (!hasRoom(f) || !turnHasRoom()) {
        pauseForDisk(req);
        return CURL_WRITEFUNC_PAUSE;
    }
    stage(req.file, data, n, onChunkWritten);
    countTurnBytes(n);
    req.iSize += static_cast<std::uint32_t>(n);
    req.iBytesWritten += n;
    return n;
}

void finishDownload(InetRequest& req, CURLcode result) noexcept {
    req.bEnded = true;
    std::shared_ptr<DownloadFile> f = req.file;
    const bool transferOk = result == CURLE_OK && req.bCancel == 0;
    try {
        std::string id = req.reqId;
        postFileTask(
            f->lane, [f, transferOk] { finishFile(*f, transferOk); },
            [id, result] { onFileFinished(id, result); });
    } catch (...) {
        dlk::outOfMemoryExit();
    }
}

void removePartialFiles(InetRequest& req) noexcept {
    if (req.iType != kDownload || !req.file || req.bCommitted || req.bCancel != 0) return;
    const DownloadFile& f = *req.file;
    if (f.partPath.empty()) return;  // the destination itself: never removed
    // The names only: the file thread finishes with its open descriptors,
    // and its own removal later finds nothing.
    ::unlink(f.writePath.c_str());
    if (f.viaTmp) ::unlink(f.partPath.c_str());
}

void abandonDownload(InetRequest& req) noexcept {
    // Already committed: its continuation reports the success.
    if (req.bCommitted) return;
    removePartialFiles(req);
    completeOnce(req, nullptr, req.iSize, -CURLE_OPERATION_TIMEDOUT);
    // A finish already under way discards the files itself.
    if (!req.bEnded) finishDownload(req, CURLE_OPERATION_TIMEDOUT);
}

void __onDlTmoutCb(uv_timer_t* /*timer*/) noexcept try {
    const std::uint32_t now = monotonicSecond();
    InetRequest* stopped = nullptr;
    for (const auto& entry : requestTable()) {
        InetRequest& req = *entry;
        // A transfer that has ended is no longer judged: its finish decides.
        if (req.iType != kDownload || req.bCancel != 0 || req.bEnded) continue;
        const auto elapsed = static_cast<std::int32_t>(now - req.iStartTime);
        if (elapsed > 10 && req.iBytesWritten < static_cast<std::uint64_t>(elapsed) *
                                                    static_cast<std::uint64_t>(kScanMinRate)) {
            DLK_LOGE("Download Speed less than 10k/s: %s (%uK/%ds)\n", req.reqId.c_str(),
                     static_cast<unsigned>(req.iBytesWritten / 1000), elapsed);
        } else if (req.iLastRecvTime != 0 &&
                   static_cast<std::uint64_t>(now) >
                       static_cast<std::uint64_t>(req.iLastRecvTime) + kScanStallSeconds) {
            DLK_LOGE("Download Timeout: %s\n", req.reqId.c_str());
        } else if (elapsed > kScanMaxSeconds) {
            DLK_LOGE("Download More than 1800 seconds: %s (%uK/%ds)\n", req.reqId.c_str(),
                     static_cast<unsigned>(req.iBytesWritten / 1000), elapsed);
        } else {
            continue;
        }
        stopped = &req;
        break;
    }
    if (stopped == nullptr) return;
    // At most one stop per run; the callback may change the table freely
    // (even shut the engine down), so the record is looked up again after it.
    const std::string id = stopped->reqId;
    removePartialFiles(*stopped);
    completeOnce(*stopped, nullptr, stopped->iSize, -28);
    if (InetRequest* req = requestTable().find(id)) detachSoon(*req);
} catch (...) {
    dlk::outOfMemoryExit();
}

}  // namespace dlk::net
