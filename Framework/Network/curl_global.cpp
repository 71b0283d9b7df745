#include "Framework/Network/curl_global.h"

#include <pthread.h>

#include <mutex>

#include "common/thread.h"

namespace dlk::net {
namespace {

std::mutex g_lock;
bool g_pending = false;  // guarded by g_lock: a begun thread not yet joined
pthread_t g_thread{};    // guarded by g_lock
// Written by the thread, read after joining it.
bool g_initialised = false;
CURLcode g_result = CURLE_OK;

// libcurl's global set-up may run beside other threads' use of libcurl only
// where libcurl says so; asking costs time too, so the thread asks.
bool threadSafeInit() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_THREADSAFE) != 0;
}

void* initMain(void*) {
    g_initialised = threadSafeInit();
    if (g_initialised) g_result = curl_global_init(CURL_GLOBAL_ALL);
    return nullptr;
}

// With g_lock held: joins the begun thread; true when it initialised, with
// its result in *rc.
bool joinPending(CURLcode* rc) {
    (void)pthread_join(g_thread, nullptr);
    g_pending = false;
    *rc = g_result;
    return g_initialised;
}

}  // namespace

void beginCurlGlobalInit() noexcept {
    std::lock_guard guard(g_lock);
    if (g_pending) return;
    g_pending = dlk::startThread(&g_thread, "dlk-net-init", initMain, nullptr) == 0;
}

CURLcode takeCurlGlobalInit() noexcept {
    {
        std::lock_guard guard(g_lock);
        CURLcode rc = CURLE_OK;
        if (g_pending && joinPending(&rc)) return rc;
    }
    return curl_global_init(CURL_GLOBAL_ALL);
}

void dropCurlGlobalInit() noexcept {
    std::lock_guard guard(g_lock);
    CURLcode rc = CURLE_OK;
    if (g_pending && joinPending(&rc) && rc == CURLE_OK) curl_global_cleanup();
}

}  // namespace dlk::net
