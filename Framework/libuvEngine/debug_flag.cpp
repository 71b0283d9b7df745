#include "Framework/libuvEngine/debug_flag.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "common/device_paths.h"
#include "dlk_log.h"

namespace dlk::bus {
namespace {

struct AccessReq {
    uv_fs_t req{};
    std::string path;
};

void uvFsAccessCb(uv_fs_t* req) {
    std::unique_ptr<AccessReq> owner(static_cast<AccessReq*>(req->data));
    if (req->result != 0) DLK_EnableLogLevel(31, 1);
    uv_fs_req_cleanup(req);
}

}  // namespace

void startDebugFlagCheck(uv_loop_t* loop) noexcept {
    auto* r = new (std::nothrow) AccessReq;
    if (r == nullptr) return;
    try {
        r->path = paths::resolve(paths::kDebugFlagFile);
    } catch (...) {
        delete r;
        return;
    }
    r->req.data = r;
    if (uv_fs_access(loop, &r->req, r->path.c_str(), F_OK, uvFsAccessCb) != 0) delete r;
}

}  // namespace dlk::bus
