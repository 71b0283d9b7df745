// The exported log functions: thin wrappers over dlk::log.
#include "dlk_log.h"

#include <cstdarg>

#include "common/c_boundary.h"
#include "log/log_config.h"
#include "log/log_front.h"
#include "log/log_level.h"
#include "log/log_service.h"
#include "log/log_upload.h"

// A filtered DLK_LOG must cost no more than the call itself. A C variadic
// function saves the argument registers before its first statement, which
// doubles the cost of a call that only tests two integers. On x86-64 ELF the
// two gated entry points are therefore a few instructions that test the gate
// and either return or jump, with every argument register, %al and the stack
// untouched, to the variadic body that formats and queues. The entry points
// carry call-frame information (the stack pointer never moves in them), so
// debuggers, profilers and unwinders walk through them like through any
// function. Elsewhere the body is the entry point and tests the gate itself.
#if defined(__x86_64__) && defined(__ELF__)
#define DLK_LOG_GATE_STUB 1
#endif

extern "C" {

#ifdef DLK_LOG_GATE_STUB
// Reached only from the entry points below; `used` keeps them through any
// link-time optimisation that cannot see the jumps.
__attribute__((visibility("hidden"), used)) void dlkLogTaggedPassed(int level, const char* fmt,
                                                                    ...) noexcept;
__attribute__((visibility("hidden"), used)) void dlkLogUntaggedPassed(int level, const char* fmt,
                                                                      ...) noexcept;

#if defined(__CET__)
#define DLK_LOG_STUB_ENTRY "    endbr64\n"
#else
#define DLK_LOG_STUB_ENTRY
#endif

// name(level in %edi, ...): return unless enabled and (level & mask) != 0.
// %r10 and %r11 carry no arguments.
#define DLK_LOG_STUB(name, target)                     \
    asm(".pushsection .text\n"                         \
        ".globl " #name                                \
        "\n"                                           \
        ".type " #name                                 \
        ", @function\n"                                \
        ".p2align 4\n" #name                           \
        ":\n"                                          \
        "    .cfi_startproc\n" DLK_LOG_STUB_ENTRY      \
        "    movl dlk_log_g_bEnableLog(%rip), %r10d\n" \
        "    testl %r10d, %r10d\n"                     \
        "    je 1f\n"                                  \
        "    movl dlk_log_g_iMinLevel(%rip), %r11d\n"  \
        "    testl %edi, %r11d\n"                      \
        "    je 1f\n"                                  \
        "    jmp " #target                             \
        "\n"                                           \
        "1:  ret\n"                                    \
        "    .cfi_endproc\n"                           \
        ".size " #name ", .-" #name                    \
        "\n"                                           \
        ".popsection\n")

DLK_LOG_STUB(DLK_LOG, dlkLogTaggedPassed);
DLK_LOG_STUB(DLK_LOG_UNTAG, dlkLogUntaggedPassed);

void dlkLogTaggedPassed(int level, const char* fmt, ...) noexcept {
#else
void DLK_LOG(int level, const char* fmt, ...) noexcept {
    if (!dlk::log::gatePasses(level)) return;
#endif
    va_list ap;
    va_start(ap, fmt);
    dlk::guarded([&] { dlk::log::queueFormatted(level, 1, fmt, ap); });
    va_end(ap);
}

#ifdef DLK_LOG_GATE_STUB
void dlkLogUntaggedPassed(int level, const char* fmt, ...) noexcept {
#else
void DLK_LOG_UNTAG(int level, const char* fmt, ...) noexcept {
    if (!dlk::log::gatePasses(level)) return;
#endif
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
