// The check runs in the loop's first turn, from a zero-delay timer: one
// access() on a local path costs microseconds, so it needs no work-queue
// thread (and start-up does not wait for libuv to start its workers).
#include "Framework/libuvEngine/debug_flag.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "common/device_paths.h"
#include "common/uv_handle.h"
#include "dlk_log.h"

namespace dlk::bus {
namespace {

struct FlagCheck {
    uv::Timer timer;
    std::string path;
};

void uvFlagCheckCb(uv_timer_t* handle) {
    // Releasing the check closes its timer; the memory goes in the close callback.
    std::unique_ptr<FlagCheck> check(static_cast<FlagCheck*>(handle->data));
    if (::access(check->path.c_str(), F_OK) != 0) DLK_EnableLogLevel(31, 1);
}

}  // namespace

void startDebugFlagCheck(uv_loop_t* loop) noexcept {
    try {
        auto check = std::make_unique<FlagCheck>();
        check->path = paths::resolve(paths::kDebugFlagFile);
        if (uv_timer_init(loop, check->timer.get()) != 0) return;
        check->timer.markInitialised();
        check->timer->data = check.get();
        if (uv_timer_start(check->timer.get(), uvFlagCheckCb, 0, 0) != 0) return;
        check.release();  // the timer callback owns it now
    } catch (...) {
        // No memory: the levels stay as start-up set them.
    }
}

}  // namespace dlk::bus
