#include "Framework/Network/inet_request.h"

#include "Framework/Network/request_id.h"
#include "common/library_log.h"

namespace dlk::net {

std::unique_ptr<InetRequest> newRequest(RequestType type, const char* pUrl,
                                        InetCompleteCb pOnCompleteCb, void* pUserData) {
    auto req = std::make_unique<InetRequest>();
    req->easy.reset(curl_easy_init());
    if (!req->easy) {
        DLK_LOGE("curl_easy_init() Error\n");
        return nullptr;
    }
    req->pOnCompleteCb = pOnCompleteCb;
    // pUrl must not be null: std::string cannot be assigned from a null pointer.
    req->url = pUrl;
    req->pUserData = pUserData;
    req->iType = type;
    req->reqId = makeRequestId();
    return req;
}

}  // namespace dlk::net
