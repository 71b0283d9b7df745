#include "Framework/Network/cancel.h"

#include "Framework/Network/engine.h"
#include "Framework/Network/inet_request.h"
#include "Framework/Network/request_table.h"

namespace dlk::net {

void cancelRequest(const char* pReqId) noexcept {
    if (pReqId == nullptr || *pReqId == '\0') return;
    InetRequest* req = requestTable().find(pReqId);
    if (req == nullptr) return;
    if (req->bCancel != 0) return;
    completeOnce(*req, nullptr, req->iSize, -28);
    // A download's progress hook ends it within a second (libcurl looks at
    // it at least that often); a web-service request has no such deadline.
    if (req->iType == kWebService) detachSoon(*req);
}

}  // namespace dlk::net
