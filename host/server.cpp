/*
 * Keeps the server mode in one process-wide atomic and looks addresses up in the configuration on
 * request; the mode has no influence on which address is returned.
 */
#include "host/server.h"

#include <atomic>
#include <cstdio>

#include "dlk_host.h"
#include "host/config.h"

namespace dlk::host {
namespace {

std::atomic<int> g_serverMode{2};

}  // namespace

int setServerMode(int mode) {
    g_serverMode.store(mode, std::memory_order_relaxed);
    return 0;
}

int serverMode() { return g_serverMode.load(std::memory_order_relaxed); }

const char* serverAddr(int kind) {
    return configString(kind == HOST_SERVER_LOG_UPLOAD ? kKeyServerLogUpload : kKeyServerDefault);
}

int dumpServerAddr(const char* tag) {
    const char* def = serverAddr(0);
    const char* upload = serverAddr(HOST_SERVER_LOG_UPLOAD);
    // Passing a null pointer to %s is undefined, so unset texts are replaced before printing.
    std::fprintf(stderr, "dlk-host: %s server mode %d, default %s, log upload %s\n",
                 tag != nullptr ? tag : "-", serverMode(), def != nullptr ? def : "(unset)",
                 upload != nullptr ? upload : "(unset)");
    return 0;
}

}  // namespace dlk::host
