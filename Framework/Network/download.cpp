// Asynchronous downloads.
//
// Placement: while "/tmp/" has at least 100 MiB free and the destination
// lies elsewhere, the file is written to "/tmp/dl/<name>_<id>.dl" and copied
// to the destination once the transfer has ended, so slow flash is written
// once, at the end. Each chunk is written synchronously before libcurl gets
// the next one; only the final data sync and close run in libuv's pool.
//
// Finish: whichever way libcurl ends the transfer, the file is synced and
// closed, copied to the destination when a temporary file was used (kept,
// with a log line, when the copy fails), and the request gets its one
// completion call unless it was cancelled or stopped before.
#include "Framework/Network/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "Framework/Network/engine.h"
#include "Framework/Network/loggable_url.h"
#include "Framework/Network/request_table.h"
#include "common/device_paths.h"
#include "common/log_prefix.h"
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

// "mkdir -p": every missing component, existing ones accepted.
void makeDirs(const std::string& dir) noexcept {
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

// With a temporary file the destination is only written at the end; a
// destination that names a directory, or lies in a directory that does not
// exist or cannot be written, is refused now rather than failing then.
bool destinationWritable(const std::string& dest) noexcept {
    try {
        if (dest.empty() || dest.back() == '/') return false;
        const std::size_t slash = dest.rfind('/');
        std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash);
        if (dir.empty()) dir = "/";
        struct stat st {};
        if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
        return ::access(dir.c_str(), W_OK | X_OK) == 0;
    } catch (...) {
        return false;
    }
}

int __progressCb(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                 curl_off_t /*ulnow*/) noexcept {
    auto* req = static_cast<InetRequest*>(clientp);
    if (req->pOnProgressCb != nullptr && req->iType == kDownload) {
        int percent = 0;
        if (dltotal > 0) {
            percent =
                static_cast<int>(static_cast<double>(dlnow) * 100.0 / static_cast<double>(dltotal));
        }
        req->pOnProgressCb(req->url.c_str(), req->reqId.c_str(),
                           static_cast<std::uint8_t>(percent & 0xFF), req->pUserData);
    }
    if (req->bCancel != 0) {
        DLK_LOGD("Cancel Download: %s\n", req->reqId.c_str());
        return -28;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

// Copy, status, the one completion call, release. The file is closed.
void completeDownload(InetRequest& req) noexcept {
    int code = req.iResult == CURLE_ABORTED_BY_CALLBACK ? CURLE_OPERATION_TIMEDOUT : req.iResult;
    int status = -code;
    // A file that did not reach the disk intact is not a success.
    if (status == 0 && req.bSyncFailed) status = -CURLE_WRITE_ERROR;
    if (req.tmpPath != req.savePath) {
        int rc = CopyFile(req.tmpPath.c_str(), req.savePath.c_str());
        if (rc == 0) {
            ::unlink(req.tmpPath.c_str());
        } else {
            // The temporary file is the only copy of the data: keep it.
            DLK_LOGE("Copy %s --> %s Error: %d, the received data stays in %s\n",
                     req.tmpPath.c_str(), req.savePath.c_str(), rc, req.tmpPath.c_str());
            if (status == 0) status = -CURLE_WRITE_ERROR;
        }
    }
    completeOnce(req, nullptr, req.iSize, status);
    std::unique_ptr<InetRequest> owned = requestTable().remove(req.reqId);
}

void closeNow(InetRequest& req) noexcept {
    if (req.fd < 0) return;
    if (::close(req.fd) != 0) {
        DLK_LOGE("[%s] Error: %d\n", "__uvFsCloseCb", -errno);
        req.bSyncFailed = true;
    }
    req.fd = -1;
}

void __uvFsCloseCb(uv_fs_t* fs) noexcept {
    auto* req = static_cast<InetRequest*>(fs->data);
    if (fs->result < 0) {
        DLK_LOGE("[%s] Error: %d\n", "__uvFsCloseCb", static_cast<int>(fs->result));
        req->bSyncFailed = true;
    }
    uv_fs_req_cleanup(fs);
    req->fd = -1;
    completeDownload(*req);
}

void __uvFsDataSyncCb(uv_fs_t* fs) noexcept {
    auto* req = static_cast<InetRequest*>(fs->data);
    // EINVAL: the file (a device, a pipe) cannot be synced; nothing is lost.
    if (fs->result < 0) {
        DLK_LOGE("[%s] Error: %d\n", "__uvFsDataSyncCb", static_cast<int>(fs->result));
        if (fs->result != UV_EINVAL) req->bSyncFailed = true;
    }
    uv_loop_t* fsLoop = fs->loop;
    uv_fs_req_cleanup(fs);
    req->closeReq.data = req;
    int rc = uv_fs_close(fsLoop, &req->closeReq, req->fd, __uvFsCloseCb);
    if (rc != 0) {
        DLK_LOGE("[%s] Error: %d\n", "__uvFsCloseCb", rc);
        uv_fs_req_cleanup(&req->closeReq);
        closeNow(*req);
        completeDownload(*req);
    }
}

}  // namespace

const char* startDownload(const char* pUrl, const char* pPath, InetCompleteCb pOnCompleteCb,
                          InetProgressCb pOnProgressCb, void* pUserData) noexcept {
    try {
        const std::string tmpDir = dlk::paths::resolve(dlk::paths::kTmpDir);
        const std::uint64_t freeBytes = GetPartitionFreeSize(tmpDir.c_str());
        if (pUrl == nullptr || *pUrl == '\0' || pOnCompleteCb == nullptr) return nullptr;
        DLK_LOGD("Begin Download: %s --> %s\n", loggableUrl(pUrl).c_str(),
                 pPath != nullptr ? pPath : "(null)");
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
        const bool useTmp = freeBytes >= kTmpMinFree && req->savePath.rfind(tmpDir, 0) != 0;
        if (useTmp && !destinationWritable(req->savePath)) {
            DLK_LOGE("Download destination cannot be written: %s\n", req->savePath.c_str());
            return nullptr;
        }
        if (useTmp) {
            const std::string dlDir = dlk::paths::resolve(dlk::paths::kDownloadTmpDir);
            req->tmpPath =
                dlDir + "/" + lastComponent(req->savePath.c_str()) + "_" + req->reqId + ".dl";
            if (req->tmpPath.size() > kMaxPathLength) {
                DLK_LOGE("Download temporary path longer than %zu characters: %s\n", kMaxPathLength,
                         req->tmpPath.c_str());
                return nullptr;
            }
            makeDirs(dlDir);
        } else {
            req->tmpPath = req->savePath;
        }

        struct stat before {};
        const bool existed = ::stat(req->tmpPath.c_str(), &before) == 0;
        uv_fs_t openReq;
        int fd = uv_fs_open(nullptr, &openReq, req->tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC,
                            0600, nullptr);
        uv_fs_req_cleanup(&openReq);
        if (fd < 0) {
            DLK_LOGE("Open %s Error: %s\n", req->tmpPath.c_str(), uv_strerror(fd));
            return nullptr;
        }
        req->fd = fd;
        req->syncReq.data = req.get();
        req->closeReq.data = req.get();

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
        const std::string caBundle = dlk::paths::resolve(dlk::paths::kCaBundle);
        curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Larger chunks mean fewer synchronous writes on the loop per byte.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");

        DLK_LOGD("Download(%u): %s --> %p\n", g_TotalDownloads, req->reqId.c_str(),
                 static_cast<void*>(easy));
        ++g_TotalDownloads;

        CURLMcode rc = attach(*req);
        if (rc != CURLM_OK) {
            DLK_LOGE("Add Handle Error: %d\n", static_cast<int>(rc));
            ::close(req->fd);
            if (!existed) ::unlink(req->tmpPath.c_str());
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
    std::size_t done = 0;
    while (done < n) {
        uv_fs_t writeReq;
        uv_buf_t buf =
            uv_buf_init(const_cast<char*>(data + done), static_cast<unsigned int>(n - done));
        int rc = uv_fs_write(nullptr, &writeReq, req.fd, &buf, 1, -1, nullptr);
        uv_fs_req_cleanup(&writeReq);
        if (rc <= 0) {
            // Reporting the short count makes libcurl fail the transfer, so
            // a damaged file never ends as a success.
            if (!req.bWriteFailed) {
                DLK_LOGE("Write %s Error: %s\n", req.tmpPath.c_str(),
                         rc < 0 ? uv_strerror(rc) : "nothing written");
            }
            req.bWriteFailed = true;
            break;
        }
        done += static_cast<std::size_t>(rc);
    }
    req.iSize += static_cast<std::uint32_t>(done);
    req.iBytesWritten += done;
    return done;
}

void finishDownload(InetRequest& req, CURLcode result) noexcept {
    req.bEnded = true;
    req.iResult = static_cast<int>(result);
    req.syncReq.data = &req;
    int rc = uv_fs_fdatasync(loop(), &req.syncReq, req.fd, __uvFsDataSyncCb);
    if (rc != 0) {
        DLK_LOGE("[%s] Error: %d\n", "__uvFsDataSyncCb", rc);
        uv_fs_req_cleanup(&req.syncReq);
        req.bSyncFailed = true;
        closeNow(req);
        completeDownload(req);
    }
}

void abandonDownload(InetRequest& req) noexcept {
    req.bEnded = true;
    req.iResult = CURLE_OPERATION_TIMEDOUT;
    if (::fdatasync(req.fd) != 0 && errno != EINVAL) {
        DLK_LOGE("[%s] Error: %d\n", "__uvFsDataSyncCb", -errno);
        req.bSyncFailed = true;
    }
    closeNow(req);
    completeDownload(req);
}

void __onDlTmoutCb(uv_timer_t* /*timer*/) noexcept {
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
    // At most one stop per run; the callback may change the table freely.
    if (stopped != nullptr) completeOnce(*stopped, nullptr, stopped->iSize, -28);
}

}  // namespace dlk::net
