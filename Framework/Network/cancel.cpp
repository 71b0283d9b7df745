#include "Framework/Network/cancel.h"

#include <cstdio>

#include "Framework/Network/download.h"
#include "Framework/Network/engine.h"
#include "Framework/Network/inet_request.h"
#include "Framework/Network/request_table.h"

namespace dlk::net {

void cancelRequest(const char* pReqId) noexcept {
    if (pReqId == nullptr || *pReqId == '\0') return;
    InetRequest* req = requestTable().find(pReqId);
    if (req == nullptr) return;
    // Already reported, or a success already being put in place.
    if (req->bCancel != 0 || req->bCommitted) return;
    // The completion call may shut the engine down (InetUnInit), which
    // releases this record; look it up again afterwards instead of keeping it.
    char id[64];  // ids are 36 characters
    std::snprintf(id, sizeof id, "%s", req->reqId.c_str());
    removePartialFiles(*req);
    completeOnce(*req, nullptr, req->iSize, -28);
    // The transfer ends on the next loop turn: a paused download or a
    // silent server gives libcurl no reason to look at it sooner.
    req = requestTable().find(id);
    if (req != nullptr) detachSoon(*req);
}

}  // namespace dlk::net
