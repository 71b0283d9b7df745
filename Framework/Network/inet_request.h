// The engine's record of one asynchronous transfer.
//
// A record is created by its request kind (download or web-service
// request), belongs to the request table from registration on, and is
// destroyed when the table lets go of it at the end of the request's
// finish. Everything here is touched on the loop thread only.
#pragma once

#include <curl/curl.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Framework/Network/idle_bound.h"
#include "dlk_inet.h"

namespace dlk::net {

// A download's file and the work the file worker does on it (download.cpp).
struct DownloadFile;

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

enum RequestType : int { kDownload = 0, kWebService = 1 };

// Paths of a download hold at most this many characters.
inline constexpr std::size_t kMaxPathLength = 255;

}  // namespace dlk::net

struct InetRequest {
    std::string url;       // private copy of the URL
    std::string savePath;  // downloads: the destination; web-service requests: ""
    std::string tmpPath;   // downloads: the file written during the transfer
    std::string reqId;     // the request id; the table's key points into it
    int iType = dlk::net::kDownload;
    std::uint32_t iSize = 0;  // bytes received for the file or held in the reply
    // Bytes received, counted in 64 bits. iSize is what callbacks receive and
    // wraps past 4 GiB; the scan's speed rule and the web-service reply limit
    // judge this count, so a large transfer is never judged by a wrapped one.
    std::uint64_t iBytesWritten = 0;
    std::uint32_t iLastRecvTime = 0;               // monotonic second of the last chunk; 0 before
    std::uint32_t iStartTime = 0;                  // monotonic second at creation (downloads)
    std::shared_ptr<dlk::net::DownloadFile> file;  // downloads: the file and its worker state
    std::string reply;                             // web-service requests: the reply so far
    std::string body;                              // web-service requests: the body sent
    InetProgressCb pOnProgressCb = nullptr;
    InetCompleteCb pOnCompleteCb = nullptr;
    void* pUserData = nullptr;
    // 1 once the request has had its one completion call (cancelled, stopped
    // by the scan, or finished); from then on the hooks refuse the transfer
    // and the finish calls nothing. Never reset.
    int bCancel = 0;
    // libcurl has reported the end of the transfer; the finish is running.
    bool bEnded = false;
    dlk::net::EasyPtr easy;  // the transfer; empty once libcurl is done with it
    // Downloads: the outcome is a success and the file is being put in
    // place; a cancel can no longer change it.
    bool bCommitted = false;
    // Downloads: libcurl holds the transfer paused until the file worker has
    // caught up (the write hook answered CURL_WRITEFUNC_PAUSE).
    bool bPaused = false;
    // Web-service requests: the reply outgrew the configured limit.
    bool bTooLarge = false;
    std::uint64_t iMaxReply = 0;  // web-service requests: the reply limit in bytes
    // Web-service requests: no byte moved for the idle bound; the progress
    // hook ended the transfer, which is then a time-out.
    bool bIdle = false;
    dlk::net::IdleBound idle{60};  // web-service requests: timed from the last byte
};

namespace dlk::net {

// A new record of the given kind: its own easy handle, the completion
// callback and user data, a private copy of the URL and a fresh request id.
// Null, with one LOG_Error line, when libcurl gives no easy handle.
std::unique_ptr<InetRequest> newRequest(RequestType type, const char* pUrl,
                                        InetCompleteCb pOnCompleteCb, void* pUserData);

// Makes the request's one completion call, unless it already had it.
// The callback may start, cancel or finish other requests; it must not
// rely on this record after it returns.
void completeOnce(InetRequest& req, const char* pData, std::uint32_t size, int status) noexcept;

}  // namespace dlk::net
