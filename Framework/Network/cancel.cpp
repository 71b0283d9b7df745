#include "Framework/Network/cancel.h"

#include "Framework/Network/inet_request.h"
#include "Framework/Network/request_table.h"

namespace dlk::net {

void cancelRequest(const char* pReqId) noexcept {
    if (pReqId == nullptr || *pReqId == '\0') return;
    InetRequest* req = requestTable().find(pReqId);
    if (req == nullptr) return;
    completeOnce(*req, nullptr, req->iSize, -28);
}

}  // namespace dlk::net
