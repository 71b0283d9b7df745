// Asynchronous downloads to a file: the request kind, its progress hook, the
// one-second scan and the finish (data sync, close, copy, callback).
#pragma once

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "Framework/Network/inet_request.h"

namespace dlk::net {

// The request id, or nullptr when refused (nothing is left behind then).
const char* startDownload(const char* pUrl, const char* pPath, InetCompleteCb pOnCompleteCb,
                          InetProgressCb pOnProgressCb, void* pUserData) noexcept;

// Writes one received chunk at the file's position; returns the bytes
// written, which is short of n only when the write failed.
std::size_t writeChunk(InetRequest& req, const char* data, std::size_t n) noexcept;

// libcurl is done with the transfer (its easy handle is gone): sync, close,
// copy from the temporary file, one completion call, release.
void finishDownload(InetRequest& req, CURLcode result) noexcept;

// Loop, right before the completion call of a download that is stopped
// (cancel, scan, shut-down): removes the names of its partial files, so
// that the call finds them gone. No-op for other requests, for a download
// already reported and for one whose success is decided.
void removePartialFiles(InetRequest& req) noexcept;

// The same, synchronously, for a transfer the engine stops at shut-down.
void abandonDownload(InetRequest& req) noexcept;

// One pass of the scan: stops at most one download that is too slow, has
// stalled or has run too long.
void __onDlTmoutCb(uv_timer_t* timer) noexcept;

}  // namespace dlk::net
