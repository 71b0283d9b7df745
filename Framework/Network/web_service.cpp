// Web-service requests: the body is posted (a GET without one) and every
// reply chunk is appended to one buffer kept NUL-terminated, which reaches
// the completion callback whole.
#include "Framework/Network/web_service.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Framework/Network/engine.h"
#include "Framework/Network/loggable_url.h"
#include "Framework/Network/net_testing.h"
#include "Framework/Network/request_table.h"
#include "Framework/Network/transport_policy.h"
#include "Framework/Network/url_scheme.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::net {

namespace {

constexpr int kDefaultMaxReply = 4 * 1024 * 1024;  // bytes
std::atomic<long> g_connectSeconds{10};
std::atomic<long> g_stallSeconds{60};

// "Global.Inet.WebServiceMaxBytes": a positive number of bytes; anything
// else leaves the default.
std::uint64_t maxReplyBytes() noexcept {
    const int configured = CfgGetIntValue("Global.Inet.WebServiceMaxBytes", kDefaultMaxReply);
    return static_cast<std::uint64_t>(configured > 0 ? configured : kDefaultMaxReply);
}

// Web-service requests have no progress callback; the hook ends a
// cancelled transfer, which would otherwise wait for its next reply chunk,
// and one on which no byte has moved for the idle bound.
int webProgressCb(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t,
                  curl_off_t ulnow) noexcept {
    auto* req = static_cast<InetRequest*>(clientp);
    if (req->bCancel != 0) return -28;
    if (req->idle.stillMoving(dlnow, ulnow)) return 0;
    req->bIdle = true;
    return -28;
}

}  // namespace

const char* startWebService(const char* pUrl, const char* pBody, InetCompleteCb pOnCompleteCb,
                            void* pUserData) noexcept {
    try {
        if (pUrl == nullptr || *pUrl == '\0' || pOnCompleteCb == nullptr) return nullptr;
        if (!hasHttpScheme(pUrl)) {
            DLK_LOGE("Web-service request refused, not an http or https URL: %s\n",
                     loggableUrl(pUrl).c_str());
            return nullptr;
        }
        auto req = newRequest(kWebService, pUrl, pOnCompleteCb, pUserData);
        if (!req) return nullptr;
        // The body is kept with the request, so the caller's text need not
        // outlive the call.
        if (pBody != nullptr) req->body = pBody;
        req->iMaxReply = maxReplyBytes();
        req->idle = IdleBound(g_stallSeconds.load());

        CURL* easy = req->easy.get();
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, __writeDataCb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, req.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, req.get());
        curl_easy_setopt(easy, CURLOPT_URL, req->url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, webProgressCb);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, req.get());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "libcurl-agent/1.0");
        if (!req->body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req->body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(req->body.size()));
        }
        if (!applyTransportPolicy(easy, Transport::kHttp)) {
            DLK_LOGE("Web-service request refused, transport options not taken: %s\n",
                     loggableUrl(pUrl).c_str());
            return nullptr;
        }
        // Bounded like the upload: a server that accepts and never answers,
        // or stops sending, ends the request with -28; a reply announced
        // larger than the limit ends with -63 before its body arrives (one
        // that is not announced is cut off at the limit by the write hook).
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, g_connectSeconds.load());
        IdleBound::lookEverySecond(easy);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req->iMaxReply));

        CURLMcode rc = attach(*req);
        if (rc != CURLM_OK) {
            DLK_LOGE("Add Handle Error: %d\n", static_cast<int>(rc));
            return nullptr;
        }
        InetRequest* registered = requestTable().add(std::move(req));
        return registered->reqId.c_str();
    } catch (...) {
        DLK_LOGE("No memory for a web-service request\n");
        return nullptr;
    }
}

void finishWebService(InetRequest& req, CURLcode result) noexcept {
    req.bEnded = true;
    const char* reply = req.iSize != 0 ? req.reply.c_str() : nullptr;
    completeOnce(req, reply, req.iSize, -static_cast<int>(result));
    std::unique_ptr<InetRequest> owned = requestTable().remove(req.reqId);
}

void abandonWebService(InetRequest& req) noexcept {
    req.bEnded = true;
    completeOnce(req, nullptr, req.iSize, -CURLE_OPERATION_TIMEDOUT);
    std::unique_ptr<InetRequest> owned = requestTable().remove(req.reqId);
}

namespace testing {

void setWebServiceTimeouts(long connectSeconds, long stallSeconds) noexcept {
    g_connectSeconds = connectSeconds;
    g_stallSeconds = stallSeconds;
}

}  // namespace testing

}  // namespace dlk::net
