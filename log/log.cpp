// The exported log functions: thin wrappers over dlk::log.
#include "dlk_log.h"

#include <cstdarg>

#include "common/c_boundary.h"
#include "log/log_config.h"
#include "log/log_front.h"
#include "log/log_level.h"
#include "log/log_service.h"
#include "log/log_upload.h"

extern "C" {

// A filtered call must cost little more than the call itself: the gate (two
// relaxed loads and a test) comes before anything else, va_start included,
// and the compiler is told that the early return is the common path, so the
// formatting body stays out of the way of the filtered one.
void DLK_LOG(int level, const char* fmt, ...) noexcept {
    if (__builtin_expect(!dlk::log::gatePasses(level), 1)) return;
    va_list ap;
    va_start(ap, fmt);
    dlk::guarded([&] { dlk::log::queueFormatted(level, 1, fmt, ap); });
    va_end(ap);
}

void DLK_LOG_UNTAG(int level, const char* fmt, ...) noexcept {
    if (__builtin_expect(!dlk::log::gatePasses(level), 1)) return;
    va_list ap;
    va_start(ap, fmt);
    dlk::guarded([&] { dlk::log::queueFormatted(level, 0, fmt, ap); });
    va_end(ap);
}

void DLK_LogRawString(int level, const char* str) noexcept {
    dlk::guarded([&] { dlk::log::queueString(level, str, 0); });
}

void DLK_LogStrWithoutPrint(int level, const char* str) noexcept {
    dlk::guarded([&] { dlk::log::queueString(level, str, 1); });
}

void DLK_EnableLogLevel(int levels, int enable) noexcept {
    dlk::guarded([&] { dlk::log::enableLevels(levels, enable); });
}

void DLK_EnableLogOut(void) noexcept {
    dlk::guarded([] { dlk::log::g_bEnableLog.store(1, std::memory_order_relaxed); });
}

void DLK_DisableLogOut(void) noexcept {
    dlk::guarded([] { dlk::log::g_bEnableLog.store(0, std::memory_order_relaxed); });
}

const char* LogLevelToStr(unsigned int level) noexcept {
    return dlk::guarded<const char*>("?", [&] { return dlk::log::levelLetter(level); });
}

const char* LogLeveToString(unsigned int level) noexcept {
    return dlk::guarded<const char*>("Unknown", [&] { return dlk::log::levelName(level); });
}

int DLK_RunLogService(void) noexcept {
    return dlk::guarded(0, [] { return dlk::log::runLogService(); });
}

void DLK_InitLOG(const char* tag, int reserved, int enable) noexcept {
    (void)reserved;
    dlk::guarded([&] { dlk::log::initLog(tag, enable); });
}

void UpgradLogConfigure(LogConfigMsg* msg) noexcept {
    dlk::guarded([&] { dlk::log::upgradeConfigure(msg); });
}

int HttpPostLogFile(const char* content) noexcept {
    return dlk::guarded(-1, [&] { return dlk::log::postLogFile(content); });
}

}  // extern "C"
