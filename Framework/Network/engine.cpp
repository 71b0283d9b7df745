// The transfer engine. The contract between libcurl and the loop is in
// engine.h; the rules that are easy to get wrong are noted where they live.
#include "Framework/Network/engine.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Framework/Network/curl_global.h"
#include "Framework/Network/download.h"
#include "Framework/Network/download_file.h"
#include "Framework/Network/file_worker.h"
#include "Framework/Network/loggable_url.h"
#include "Framework/Network/net_testing.h"
#include "Framework/Network/request_table.h"
#include "Framework/Network/web_service.h"
#include "common/c_boundary.h"
#include "common/library_log.h"
#include "common/uv_handle.h"

namespace dlk::net {

namespace {

// One socket libcurl asked the engine to watch. The poll handle's data
// pointer names the context; the handle's memory goes in its close callback.
struct CurlContext {
    dlk::uv::Poll pollHandle;
    curl_socket_t sockfd = CURL_SOCKET_BAD;
};

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

struct EngineState {
    std::unique_ptr<CURLM, MultiDeleter> g_pCurl;
    uv_loop_t* g_pMainLoop = nullptr;
    std::unique_ptr<dlk::uv::Timer> g_uvCurlTm;
    std::unique_ptr<dlk::uv::Timer> g_uvDlTm;
    std::unique_ptr<dlk::uv::Timer> detachTm;
    // Requests to end on the next turn (cancelled transfers, and those that
    // cannot start) and the result each ends with.
    std::vector<std::pair<std::string, CURLcode>> detachIds;
    std::unordered_map<curl_socket_t, std::unique_ptr<CurlContext>> contexts;
    // Transfers with a socket that could not be watched; they are failed
    // once the multi call that reported the socket has returned, because
    // libcurl forbids removing a handle from inside its own hooks.
    std::vector<CURL*> unwatchable;
    bool running = false;
    // curl_multi_socket_action calls in progress. libcurl runs the progress
    // hook, and with it module code, inside them; a shut-down asked for there
    // waits until the call has returned (stopPending), because libcurl's
    // handles must not be removed or released from inside its own hooks.
    int inSocketAction = 0;
    bool stopPending = false;
    // Requests made there too: libcurl takes no new transfer from inside its
    // hooks, so they are handed to it once the call has returned.
    std::vector<std::string> pendingAdds;
    // Downloads paused until the file worker has room, or until the next
    // loop turn, in pause order.
    std::vector<std::string> paused;
    // Download bytes taken in the current loop turn, and the handle that
    // starts each turn's count and lets the paused downloads go on.
    std::uint64_t turnBytes = 0;
    // When this turn's first libcurl work or download bytes came
    // (uv_hrtime), 0 before.
    std::uint64_t turnWorkStart = 0;
    int addsThisTurn = 0;  // transfers handed to libcurl in the current turn
    std::unique_ptr<dlk::uv::Handle<uv_prepare_t>> turnStart;
    // Runs after the turn's input: posts the file work the turn's chunks
    // need, and lets the downloads whose batches were written go on.
    std::unique_ptr<dlk::uv::Handle<uv_check_t>> turnEnd;
    // A batch was written this turn: the paused downloads are looked at.
    bool resumeDue = false;
};

// Download bytes one loop turn takes from libcurl at most (plus the chunk
// that crosses the mark). Every byte is received and copied on the loop, so
// this bounds the turn's work whatever number of sockets is ready: a few
// milliseconds of a desktop core (receiving, copying, libcurl's own work),
// well below what would delay a bus message or an alarm.
std::uint64_t g_turnBudget = 2 * 1024 * 1024;
// ...and for at most this long from the turn's first libcurl work: where a
// core is slower or shared (2 MiB can take tens of milliseconds of a small
// core), fewer bytes fill a turn, so a turn stays well below 20 ms on any
// device; the bytes left wait in the sockets and libcurl for the next
// turns. Shorter would cost the paced loop throughput: it sleeps 1 ms after
// every turn.
constexpr std::uint64_t kTurnWorkNs = 8 * 1000 * 1000;
// Transfers handed to libcurl per loop turn at most: libcurl sets up every
// new transfer (socket, connect, request) in the next timer step, a few
// hundred microseconds each, so 200 requests made at once would hold one
// turn for tens of milliseconds. The rest follow in the next turns.
constexpr int kAddsPerTurn = 8;

EngineState& state() noexcept {
    // Never destroyed, for the same reason as the request table.
    static EngineState* s = new EngineState;
    return *s;
}

testing::ClockFn g_clock = nullptr;
testing::PollInitFn g_pollInit = nullptr;
bool g_scanPaused = false;

void scanTimerCb(uv_timer_t* timer) noexcept {
    if (!g_scanPaused) __onDlTmoutCb(timer);
}

InetRequest* requestOf(CURL* easy) noexcept {
    char* priv = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) != CURLE_OK) {
        return nullptr;
    }
    return reinterpret_cast<InetRequest*>(priv);
}

// libcurl's result, judged as the caller needs it: only a 2xx reply is a
// success (redirects are not followed, so a 3xx is a failure too), and a
// web-service reply cut off at its limit is reported as too large.
CURLcode judge(CURL* easy, InetRequest& req, CURLcode result) noexcept {
    if (req.bTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        DLK_LOGE("Reply of %s larger than %llu bytes: %s\n", req.reqId.c_str(),
                 static_cast<unsigned long long>(req.iMaxReply),
                 loggableUrl(req.url.c_str()).c_str());
        return CURLE_FILESIZE_EXCEEDED;
    }
    if (req.bIdle && req.bCancel == 0 && result == CURLE_ABORTED_BY_CALLBACK) {
        DLK_LOGE("Transfer %s failed: no byte for %ld s: %s\n", req.reqId.c_str(),
                 req.idle.seconds(), loggableUrl(req.url.c_str()).c_str());
        return CURLE_OPERATION_TIMEDOUT;
    }
    if (result != CURLE_OK) {
        if (req.bCancel == 0) {
            DLK_LOGE("Transfer %s failed: %s(%d): %s\n", req.reqId.c_str(),
                     curl_easy_strerror(result), static_cast<int>(result),
                     loggableUrl(req.url.c_str()).c_str());
        }
        return result;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299) return CURLE_OK;
    DLK_LOGE("Transfer %s failed: HTTP status %ld: %s\n", req.reqId.c_str(), code,
             loggableUrl(req.url.c_str()).c_str());
    return CURLE_HTTP_RETURNED_ERROR;
}

void finishRequest(InetRequest& req, CURLcode result) noexcept {
    if (req.iType == kDownload) {
        finishDownload(req, result);
    } else {
        finishWebService(req, result);
    }
}

// Collects the transfers libcurl reports finished and finishes each one.
// The same path serves socket events and timer steps: a transfer ends the
// same way (its real libcurl result, its byte count, its file synced and
// copied) whichever event happened to complete it.
void __checkMultiInfo() noexcept {
    EngineState& st = state();
    while (st.g_pCurl) {
        int queued = 0;
        CURLMsg* msg = curl_multi_info_read(st.g_pCurl.get(), &queued);
        if (msg == nullptr) break;
        if (msg->msg != CURLMSG_DONE) {
            DLK_LOGE("pMsg->msg(%d) != CURLMSG_DONE\n", static_cast<int>(msg->msg));
            break;
        }
        // The message is invalid once its handle has been removed.
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        InetRequest* req = requestOf(easy);
        if (req != nullptr && req->easy.get() == easy) result = judge(easy, *req, result);
        curl_multi_remove_handle(st.g_pCurl.get(), easy);
        DLK_LOGD("Cleanup CURL: %p\n", static_cast<void*>(easy));
        if (req != nullptr && req->easy.get() == easy) {
            req->easy.reset();
        } else {
            curl_easy_cleanup(easy);
            req = nullptr;
        }
        if (req == nullptr) continue;
        finishRequest(*req, result);
    }
}

void failUnwatchable() noexcept {
    EngineState& st = state();
    while (!st.unwatchable.empty() && st.g_pCurl) {
        CURL* easy = st.unwatchable.back();
        st.unwatchable.pop_back();
        InetRequest* req = requestOf(easy);
        if (req == nullptr || req->easy.get() != easy) continue;
        curl_multi_remove_handle(st.g_pCurl.get(), easy);
        req->easy.reset();
        finishRequest(*req, CURLE_COULDNT_CONNECT);
    }
}

void finishStop() noexcept;
void afterLibcurl() noexcept;

// Hands libcurl the transfers requested while it was running its hooks. One
// cancelled meanwhile is finished without a further call; one libcurl
// refuses gets its one completion call with the refusal.
void addPending() noexcept {
    EngineState& st = state();
    std::vector<std::string> ids;
    ids.swap(st.pendingAdds);
    std::size_t next = 0;
    for (; next < ids.size() && st.addsThisTurn < kAddsPerTurn; ++next) {
        InetRequest* req = requestTable().find(ids[next]);
        if (req == nullptr || !req->easy || req->bEnded || !st.g_pCurl) continue;
        if (req->bCancel == 0) {
            const CURLMcode rc = curl_multi_add_handle(st.g_pCurl.get(), req->easy.get());
            if (rc == CURLM_OK) {
                ++st.addsThisTurn;
                continue;
            }
            DLK_LOGE("Add Handle Error: %d\n", static_cast<int>(rc));
        }
        req->easy.reset();
        finishRequest(*req, req->bCancel != 0 ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT);
    }
    // The rest keep their order, ahead of those requested meanwhile.
    if (next < ids.size()) {
        try {
            ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(next));
            ids.insert(ids.end(), st.pendingAdds.begin(), st.pendingAdds.end());
        } catch (...) {
            dlk::outOfMemoryExit();
        }
        st.pendingAdds.swap(ids);
    }
}

// One curl_multi_socket_action call, then what it left to do.
void socketAction(curl_socket_t sockfd, int flags) noexcept {
    EngineState& st = state();
    int runningHandles = 0;
    // The turn's time budget counts libcurl's whole work (connecting,
    // sending requests, reading), not only the bytes handed over.
    if (st.turnWorkStart == 0) st.turnWorkStart = uv_hrtime();
    ++st.inSocketAction;
    curl_multi_socket_action(st.g_pCurl.get(), sockfd, flags, &runningHandles);
    --st.inSocketAction;
    if (st.inSocketAction != 0) return;
    afterLibcurl();
}

// What is left to do once a libcurl call has returned: failing the transfers
// whose socket could not be watched, collecting finished ones, a shut-down
// asked for meanwhile, requests made meanwhile, paused downloads with room.
void afterLibcurl() noexcept {
    EngineState& st = state();
    failUnwatchable();
    __checkMultiInfo();
    if (st.stopPending) {
        finishStop();
        return;
    }
    if (!st.pendingAdds.empty()) addPending();
    if (!st.paused.empty()) resumePaused();
}

void __curlPollCb(uv_poll_t* handle, int /*status*/, int events) noexcept {
    EngineState& st = state();
    if (!st.g_pCurl) return;
    const auto* ctx = static_cast<const CurlContext*>(handle->data);
    // Readable wins: a socket ready both ways is reported as readable only.
    int flags = CURL_CSELECT_IN;
    if ((events & UV_READABLE) == 0 && (events & UV_WRITABLE) != 0) flags = CURL_CSELECT_OUT;
    // g_uvCurlTm is left alone here: libcurl calls the timer hook only when
    // its earliest deadline changes, so stopping the timer on every socket
    // event would lose the deadlines of the other transfers for good.
    socketAction(ctx->sockfd, flags);
}

void turnStartCb(uv_prepare_t* /*handle*/) noexcept {
    EngineState& st = state();
    st.turnBytes = 0;
    st.turnWorkStart = 0;
    st.addsThisTurn = 0;
    if (st.inSocketAction != 0 || !st.g_pCurl) return;
    if (!st.pendingAdds.empty()) addPending();
    if (!st.paused.empty()) resumePaused();
    // The loop may block in its poll phase next: what the timers and the
    // resumed transfers staged is written meanwhile.
    postStagedDrains();
    // The time budget of what arrives after it starts anew (the byte
    // budget does not).
    st.turnWorkStart = 0;
}

void turnEndCb(uv_check_t* /*handle*/) noexcept {
    EngineState& st = state();
    if (st.resumeDue && st.inSocketAction == 0 && st.g_pCurl) {
        st.resumeDue = false;
        if (!st.paused.empty()) resumePaused();
    }
    postStagedDrains();
}

void __onTimeoutCb(uv_timer_t* /*timer*/) noexcept {
    EngineState& st = state();
    if (!st.g_pCurl) return;
    socketAction(CURL_SOCKET_TIMEOUT, 0);
}

CurlContext* __createCurlContext(curl_socket_t sockfd) noexcept {
    EngineState& st = state();
    try {
        auto ctx = std::make_unique<CurlContext>();
        ctx->sockfd = sockfd;
        auto init = g_pollInit != nullptr ? g_pollInit : uv_poll_init_socket;
        if (init(st.g_pMainLoop, ctx->pollHandle.get(), sockfd) != 0) {
            // The handle was never initialised: it is neither started nor
            // closed, and its memory goes with the context.
            DLK_LOGE("uv_poll_init_socket Error\n");
            return nullptr;
        }
        ctx->pollHandle.markInitialised();
        ctx->pollHandle->data = ctx.get();
        CurlContext* raw = ctx.get();
        st.contexts[sockfd] = std::move(ctx);
        return raw;
    } catch (...) {
        DLK_LOGE("uv_poll_init_socket Error\n");
        return nullptr;
    }
}

void markUnwatchable(CURL* easy) noexcept {
    EngineState& st = state();
    if (std::find(st.unwatchable.begin(), st.unwatchable.end(), easy) != st.unwatchable.end()) {
        return;
    }
    try {
        st.unwatchable.push_back(easy);
    } catch (...) {
        dlk::outOfMemoryExit();
    }
}

int __curlSockCb(CURL* easy, curl_socket_t sockfd, int action, void* /*userp*/,
                 void* /*socketp*/) noexcept {
    EngineState& st = state();
    // The engine's own map is the truth about which sockets are watched.
    auto found = st.contexts.find(sockfd);
    CurlContext* ctx = found != st.contexts.end() ? found->second.get() : nullptr;
    switch (action) {
        case CURL_POLL_IN:
        case CURL_POLL_OUT:
        case CURL_POLL_INOUT: {
            if (!st.running) return 0;
            if (ctx == nullptr) {
                ctx = __createCurlContext(sockfd);
                if (ctx == nullptr) {
                    markUnwatchable(easy);
                    return 0;
                }
            }
            curl_multi_assign(st.g_pCurl.get(), sockfd, ctx);
            int events = 0;
            if (action != CURL_POLL_OUT) events |= UV_READABLE;
            if (action != CURL_POLL_IN) events |= UV_WRITABLE;
            int rc = uv_poll_start(ctx->pollHandle.get(), events, __curlPollCb);
            if (rc != 0) {
                DLK_LOGE("uv_poll_start Error: %s\n", uv_strerror(rc));
                markUnwatchable(easy);
            }
            break;
        }
        case CURL_POLL_REMOVE:
            if (ctx != nullptr) {
                uv_poll_stop(ctx->pollHandle.get());
                if (st.g_pCurl) curl_multi_assign(st.g_pCurl.get(), sockfd, nullptr);
                st.contexts.erase(found);  // closes the handle
            }
            break;
        default:
            break;
    }
    return 0;
}

void detachCb(uv_timer_t* /*timer*/) noexcept {
    EngineState& st = state();
    std::vector<std::pair<std::string, CURLcode>> ids;
    ids.swap(st.detachIds);
    for (const auto& [id, result] : ids) {
        InetRequest* req = requestTable().find(id);
        if (req == nullptr || !req->easy || req->bEnded || !st.g_pCurl) continue;
        // A handle that libcurl never took is removed as a no-op.
        curl_multi_remove_handle(st.g_pCurl.get(), req->easy.get());
        req->easy.reset();
        finishRequest(*req, result);
    }
}

int __curlTimerCb(CURLM* /*multi*/, long timeoutMs, void* /*userp*/) noexcept {
    EngineState& st = state();
    if (!st.running || !st.g_uvCurlTm) return 0;
    // Every value up to 0 (including -1, libcurl's "no deadline") arms a
    // 1 ms shot: one extra look costs nothing and never loses a deadline.
    uint64_t delay = timeoutMs > 0 ? static_cast<uint64_t>(timeoutMs) : 1;
    uv_timer_start(st.g_uvCurlTm->get(), __onTimeoutCb, delay, 0);
    return 0;
}

}  // namespace

void completeOnce(InetRequest& req, const char* pData, std::uint32_t size, int status) noexcept {
    if (req.bCancel != 0) return;
    req.bCancel = 1;
    if (req.pOnCompleteCb == nullptr) return;
    req.pOnCompleteCb(pData, size, req.url.c_str(), req.savePath.c_str(), req.reqId.c_str(), status,
                      req.pUserData);
}

std::uint32_t monotonicSecond() noexcept {
    if (g_clock != nullptr) return g_clock();
    return static_cast<std::uint32_t>(uv_hrtime() / 1000000000ULL);
}

std::size_t __writeDataCb(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) noexcept {
    auto* req = static_cast<InetRequest*>(userdata);
    // Refusing the chunk makes libcurl end a cancelled transfer.
    if (req->bCancel != 0) return 0;
    const std::size_t n = size * nmemb;
    req->iLastRecvTime = monotonicSecond();
    if (req->iType == kDownload) return writeChunk(*req, ptr, n);
    if (req->iBytesWritten + n > req->iMaxReply) {
        req->bTooLarge = true;  // refusing the chunk ends the transfer
        return 0;
    }
    try {
        req->reply.append(ptr, n);
    } catch (...) {
        DLK_LOGE("No memory for %zu more reply bytes of %s\n", n, req->reqId.c_str());
        return 0;
    }
    req->iBytesWritten += n;
    req->iSize = static_cast<std::uint32_t>(req->iBytesWritten);
    return n;
}

int start(uv_loop_t* loop) noexcept {
    EngineState& st = state();
    if (st.running) return 0;
    if (st.stopPending) {
        // Asked from module code inside libcurl right after a shut-down
        // that has not yet run: the old engine still holds libcurl.
        DLK_LOGE("The transfer engine is still stopping\n");
        return -1;
    }
    // Usually begun by start-up on a thread of its own; see curl_global.h.
    CURLcode rc = takeCurlGlobalInit();
    if (rc != CURLE_OK) {
        DLK_LOGE("curl init error: %d\n", static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    if (loop == nullptr) {
        DLK_LOGE("No loop for the transfer engine\n");
        curl_global_cleanup();
        return -1;
    }
    try {
        st.g_pMainLoop = loop;
        st.g_uvCurlTm = std::make_unique<dlk::uv::Timer>();
        st.g_uvDlTm = std::make_unique<dlk::uv::Timer>();
        uv_timer_init(loop, st.g_uvCurlTm->get());
        st.g_uvCurlTm->markInitialised();
        uv_timer_init(loop, st.g_uvDlTm->get());
        st.g_uvDlTm->markInitialised();
        st.detachTm = std::make_unique<dlk::uv::Timer>();
        uv_timer_init(loop, st.detachTm->get());
        st.detachTm->markInitialised();
        st.turnStart = std::make_unique<dlk::uv::Handle<uv_prepare_t>>();
        uv_prepare_init(loop, st.turnStart->get());
        st.turnStart->markInitialised();
        uv_prepare_start(st.turnStart->get(), turnStartCb);
        // Counting turns is no reason for the loop to keep running.
        uv_unref(reinterpret_cast<uv_handle_t*>(st.turnStart->get()));
        st.turnEnd = std::make_unique<dlk::uv::Handle<uv_check_t>>();
        uv_check_init(loop, st.turnEnd->get());
        st.turnEnd->markInitialised();
        uv_check_start(st.turnEnd->get(), turnEndCb);
        uv_unref(reinterpret_cast<uv_handle_t*>(st.turnEnd->get()));
        st.g_pCurl.reset(curl_multi_init());
        if (!st.g_pCurl) throw std::bad_alloc();
        curl_multi_setopt(st.g_pCurl.get(), CURLMOPT_SOCKETFUNCTION, __curlSockCb);
        curl_multi_setopt(st.g_pCurl.get(), CURLMOPT_TIMERFUNCTION, __curlTimerCb);
        (void)requestTable();  // its lock exists before the first request
        uv_timer_start(st.g_uvDlTm->get(), scanTimerCb, 1000, 1000);
        // The temporaries of downloads whose process died (killed, or the
        // device losing power) go before this process makes its own.
        sweepTemporaries();
        st.running = true;
        return 0;
    } catch (...) {
        DLK_LOGE("No memory for the transfer engine\n");
        st.g_uvCurlTm.reset();
        st.g_uvDlTm.reset();
        st.detachTm.reset();
        st.turnStart.reset();
        st.turnEnd.reset();
        st.g_pCurl.reset();
        curl_global_cleanup();
        return static_cast<int>(CURLE_OUT_OF_MEMORY);
    }
}

void stop() noexcept {
    EngineState& st = state();
    if (!st.running) return;
    // From here on the hooks arm nothing and new requests are refused, also
    // those made from the completion calls below.
    st.running = false;
    if (st.inSocketAction != 0) {
        st.stopPending = true;  // finished as soon as libcurl has returned
        return;
    }
    finishStop();
}

namespace {

void finishStop() noexcept {
    EngineState& st = state();
    // Until libcurl is released a start (from a completion call below) is
    // refused: it would get a multi handle that is about to go.
    st.stopPending = true;
    st.g_uvCurlTm.reset();
    st.g_uvDlTm.reset();
    st.detachTm.reset();
    st.turnStart.reset();
    st.turnEnd.reset();
    // Queued ahead of the finishes below, in each download's order.
    postStagedDrains();
    st.resumeDue = false;
    st.detachIds.clear();
    st.paused.clear();
    st.pendingAdds.clear();  // registered, so finished below like the others

    RequestTable& table = requestTable();
    std::vector<InetRequest*> live;
    try {
        live = table.snapshot();
    } catch (...) {
        dlk::outOfMemoryExit();
    }
    // First let libcurl release every transfer and its sockets...
    for (InetRequest* req : live) {
        if (!req->easy) continue;
        curl_multi_remove_handle(st.g_pCurl.get(), req->easy.get());
        req->easy.reset();
    }
    st.unwatchable.clear();
    // ...then give each request still transferring its one completion call.
    // Downloads already finishing complete on their own on the loop.
    for (InetRequest* req : live) {
        if (req->bEnded) continue;
        if (req->iType == kDownload) {
            abandonDownload(*req);
        } else {
            abandonWebService(*req);
        }
    }
    st.contexts.clear();
    st.g_pCurl.reset();
    curl_global_cleanup();
    // The file work of the downloads finished above (and of those already
    // finishing) is done before the shut-down returns.
    stopFileWorker();
    // Downloads whose file work a stuck thread still holds (their
    // continuations were given up) get their one call here, as a time-out:
    // what becomes of their files is no longer known.
    std::vector<std::string> left;
    try {
        for (InetRequest* req : table.snapshot()) left.push_back(req->reqId);
    } catch (...) {
        dlk::outOfMemoryExit();
    }
    for (const std::string& id : left) {
        InetRequest* req = table.find(id);
        if (req == nullptr) continue;
        completeOnce(*req, nullptr, req->iSize, -CURLE_OPERATION_TIMEDOUT);
        std::unique_ptr<InetRequest> owned = table.remove(id);
    }
    st.stopPending = false;
}

}  // namespace

bool running() noexcept { return state().running; }

uv_loop_t* loop() noexcept { return state().g_pMainLoop; }

void detachSoon(InetRequest& req) noexcept { endSoon(req, CURLE_ABORTED_BY_CALLBACK); }

void endSoon(InetRequest& req, CURLcode result) noexcept {
    EngineState& st = state();
    if (!st.running || !st.detachTm || !req.easy || req.bEnded) return;
    try {
        st.detachIds.emplace_back(req.reqId, result);
    } catch (...) {
        dlk::outOfMemoryExit();
    }
    uv_timer_start(st.detachTm->get(), detachCb, 0, 0);
}

bool turnHasRoom() noexcept {
    EngineState& st = state();
    if (st.turnBytes >= g_turnBudget) return false;
    const std::uint64_t now = uv_hrtime();
    if (st.turnWorkStart == 0) {
        st.turnWorkStart = now;
        return true;
    }
    return now - st.turnWorkStart < kTurnWorkNs;
}

void countTurnBytes(std::size_t n) noexcept { state().turnBytes += n; }

void pauseForDisk(InetRequest& req) noexcept {
    if (req.bPaused) return;
    try {
        state().paused.push_back(req.reqId);
    } catch (...) {
        dlk::outOfMemoryExit();
    }
    req.bPaused = true;
}

void resumeAtTurnEnd() noexcept { state().resumeDue = true; }

void resumePaused() noexcept {
    EngineState& st = state();
    if (!st.running || !st.g_pCurl || st.paused.empty() || st.inSocketAction != 0) return;
    if (!totalHasRoom() || !turnHasRoom()) return;
    std::vector<std::string> ids;
    ids.swap(st.paused);
    std::vector<std::string> still;
    ++st.inSocketAction;
    for (const std::string& id : ids) {
        InetRequest* req = requestTable().find(id);
        if (req == nullptr || !req->easy || req->bEnded || !req->bPaused) continue;
        if (!hasRoom(*req->file) || !turnHasRoom()) {
            try {
                still.push_back(id);
            } catch (...) {
                dlk::outOfMemoryExit();
            }
            continue;
        }
        req->bPaused = false;
        // libcurl hands the held chunk to the write hook from inside this
        // call, which may pause the transfer again.
        curl_easy_pause(req->easy.get(), CURLPAUSE_CONT);
    }
    --st.inSocketAction;
    // Those paused again meanwhile were added behind; the ones still
    // without room keep their place in front.
    try {
        still.insert(still.end(), st.paused.begin(), st.paused.end());
    } catch (...) {
        dlk::outOfMemoryExit();
    }
    st.paused.swap(still);
    if (st.inSocketAction == 0) {
        failUnwatchable();
        __checkMultiInfo();
        if (st.stopPending)
            finishStop();
        else if (!st.pendingAdds.empty())
            addPending();
    }
}

CURLMcode attach(InetRequest& req) noexcept {
    EngineState& st = state();
    if (!st.running || !st.g_pCurl) return CURLM_BAD_HANDLE;
    if (st.inSocketAction != 0 || st.addsThisTurn >= kAddsPerTurn || !st.pendingAdds.empty()) {
        // Handed over at the next turn at the latest: the transfers added
        // this turn have armed libcurl's timer.
        try {
            st.pendingAdds.push_back(req.reqId);
        } catch (...) {
            dlk::outOfMemoryExit();
        }
        return CURLM_OK;
    }
    const CURLMcode rc = curl_multi_add_handle(st.g_pCurl.get(), req.easy.get());
    if (rc == CURLM_OK) ++st.addsThisTurn;
    return rc;
}

namespace testing {

int startOnLoop(uv_loop_t* loop) noexcept { return start(loop); }

void setClock(ClockFn clock) noexcept { g_clock = clock; }

void setPollInit(PollInitFn init) noexcept { g_pollInit = init; }

void runDownloadScan() noexcept { __onDlTmoutCb(nullptr); }

void setScanPaused(bool paused) noexcept { g_scanPaused = paused; }

void setTurnBudget(std::uint64_t bytes) noexcept { g_turnBudget = bytes; }

std::size_t requestCount() noexcept { return requestTable().size(); }

}  // namespace testing

}  // namespace dlk::net
