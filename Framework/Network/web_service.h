// Web-service requests: a text body out, the whole reply kept in memory.
#pragma once

#include <curl/curl.h>

#include "Framework/Network/inet_request.h"

namespace dlk::net {

// The request id, or nullptr when the URL or the callback is missing or the
// engine did not take the transfer.
const char* startWebService(const char* pUrl, const char* pBody, InetCompleteCb pOnCompleteCb,
                            void* pUserData) noexcept;

// libcurl is done with the transfer: the completion call, then release.
void finishWebService(InetRequest& req, CURLcode result) noexcept;

// Shut-down: a -28 call (unless it already had its call), then release.
void abandonWebService(InetRequest& req) noexcept;

}  // namespace dlk::net
