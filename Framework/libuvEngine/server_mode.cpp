// Configuration first ("Global.ServerMode", five tries, 1 s apart after a
// failure), then the second configuration reader ("ServerMode"), then the
// local controller service, then PUBLISH_MODE. The worst case sleeps about
// five seconds.
#include "Framework/libuvEngine/server_mode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "Framework/libuvEngine/dbus_raii.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::bus {
namespace {

constexpr int kAttempts = 5;
std::atomic<unsigned> g_retryPauseUs{1000000};
constexpr const char* kServerModeCommand =
    "curl -s http://127.0.0.1:1705/httpenv/999 | grep \"env:\" | awk '{print $3}'";

}  // namespace

int getServerModeFromCC(int defaultMode, int* pErr) noexcept {
    char* raw = nullptr;
    GetShellExecResult(kServerModeCommand, &raw);
    MallocPtr<char> text(raw);
    if (text == nullptr) {
        if (pErr != nullptr) *pErr = -2;
        return defaultMode;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.get(), &end, 10);
    const int convErrno = errno;
    // No digit at all (blank output) is no mode either, not mode 0; and a
    // number that does not fit an int is out of range on every target, not
    // only where long is 32 bits (4294967298 would otherwise read as 2).
    if (convErrno == EINVAL || convErrno == ERANGE || end == text.get() ||
        !std::in_range<int>(value)) {
        if (pErr != nullptr) *pErr = -1013;
        return defaultMode;
    }
    if (pErr != nullptr) *pErr = 0;
    return static_cast<int>(value);
}

int settleServerMode() noexcept {
    int err = 0;
    int mode = kPublishMode;
    for (int i = 0; i < kAttempts; ++i) {
        err = 0;
        mode = CfgGetIntValueV1("Global.ServerMode", kPublishMode, &err);
        usleep(err != 0 ? g_retryPauseUs.load() : 1000);
        DLK_LOGD("ServerMode = %d, Error = %d\n", mode, err);
        if (err == 0) return mode;
    }
    DLK_LOGE("Read Server Mode Error: ret = %d\n", err);
    err = 0;
    mode = CfgGetIntValueV2("ServerMode", kPublishMode, &err);
    if (err == 0) {
        DLK_LOGW("Recovery Server Mode OK: ServerMode = %d\n", mode);
        return mode;
    }
    DLK_LOGE("CfgGetInvValueV2 Read Server Mode Error: ret = %d\n", err);
    err = 0;
    mode = getServerModeFromCC(kPublishMode, &err);
    if (err == 0) {
        DLK_LOGW("Quorvia Controller Server Mode OK: ServerMode = %d\n", mode);
        return mode;
    }
    DLK_LOGE("GetServerModeFromCC Read Server Mode Error: ret = %d, Set to default: PUBLISH_MODE\n",
             err);
    return kPublishMode;
}

namespace testing {
void setRetryPauseMicroseconds(unsigned us) noexcept { g_retryPauseUs = us; }
}  // namespace testing

}  // namespace dlk::bus
