#include "Framework/Network/cancel.h"

#include <cstdio>

#include "Framework/Network/engine.h"
#include "Framework/Network/inet_request.h"
#include "Framework/Network/request_table.h"

namespace dlk::net {

void cancelRequest(const char* pReqId) noexcept {
    if (pReqId == nullptr || *pReqId == '\0') return;
    InetRequest* req = requestTable().find(pReqId);
    if (req == nullptr) return;
    if (req->bCancel != 0) return;
    // The completion call may shut the engine down (InetUnInit), which
    // releases this record; look it up again afterwards instead of keeping it.
    char id[64];  // ids are 36 characters
    std::snprintf(id, sizeof id, "%s", req->reqId.c_str());
    const bool webService = req->iType == kWebService;
    completeOnce(*req, nullptr, req->iSize, -28);
    // A download's progress hook ends it within a second (libcurl looks at
    // it at least that often); a web-service request has no such deadline.
    if (!webService) return;
    req = requestTable().find(id);
    if (req != nullptr) detachSoon(*req);
}

}  // namespace dlk::net
