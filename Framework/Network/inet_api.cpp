// The exported transfer functions: each translates its arguments and hands
// off to dlk::net; nothing thrown inside crosses this boundary.
#include <uv.h>

#include "Framework/Network/cancel.h"
#include "Framework/Network/download.h"
#include "Framework/Network/engine.h"
#include "Framework/Network/upload.h"
#include "Framework/Network/web_service.h"
#include "common/c_boundary.h"
#include "common/library_log.h"
#include "dlk_bus.h"
#include "dlk_inet.h"

extern "C" {

// Returns what start returns, or -1 when something is thrown on the way.
int InetInit(void) noexcept {
    return dlk::guarded(-1, [] {
        LibuvDBusParam* runtime = DBusLibuvGetRuntime();
        uv_loop_t* loop = runtime != nullptr ? runtime->pLoop : nullptr;
        // Covers two cases: no runtime at all, and a runtime whose pLoop is null.
        if (loop == nullptr) {
            DLK_LOGW("No bus runtime: the transfer engine runs on the default loop\n");
            loop = GetDBusDefaultLoop();
        }
        return dlk::net::start(loop);
    });
}

void InetUnInit(void) noexcept {
    dlk::guarded([] { dlk::net::stop(); });
}

// There is no guarded wrapper here, and the function is noexcept, so startDownload must keep its
// own exceptions in: one that escaped would end the process. The same holds for the upload and
// web-service functions below.
const char* InetHttpDlFileAsync(const char* pUrl, const char* pPath, InetCompleteCb pOnCompleteCb,
                                InetProgressCb pOnProgressCb, void* pUserData) noexcept {
    return dlk::net::startDownload(pUrl, pPath, pOnCompleteCb, pOnProgressCb, pUserData);
}

// Returns 0 whatever happens, so a caller cannot learn from the result whether the id matched a
// live request.
int InetCancelDownload(const char* pReqId) noexcept {
    dlk::net::cancelRequest(pReqId);
    return 0;
}

int InetHttpUploadFileSync(const char* pUrl, const char* pPath, HttpPostParam* pParams) noexcept {
    return dlk::net::uploadFile(pUrl, pPath, pParams);
}

// Takes no progress callback, unlike a download; only the completion callback reports back.
const char* InetHttpWebServicePostAsync(const char* pUrl, const char* pBody,
                                        InetCompleteCb pOnCompleteCb, void* pUserData) noexcept {
    return dlk::net::startWebService(pUrl, pBody, pOnCompleteCb, pUserData);
}

}  // extern "C"
