/*
 * Defines the log service's shared globals with their load-time values, and the helper that fills
 * one upload form field.
 */
#include "log/log_state.h"

#include <cstring>

namespace dlk::log {

LogProcessInfo g_LogProcessInfo{};
std::mutex g_logFileLock;

std::atomic<int> g_bEnableLog{0};
std::atomic<int> g_iMinLevel{0x11F};
std::atomic<int> g_bEnLogToFile{1};
std::atomic<int> g_bEnMailBackup{0};
std::atomic<int> g_bEnLogToServer{1};

std::atomic<std::uint32_t> g_LogRdPos{0};

pthread_t g_logThreadId{};
pthread_t g_backupThreadId{};

// Entries must stay in PostLogField order, because callers index the table with those constants.
HttpPostParam g_PostLogParams[kPostFieldCount] = {
    {"CPUID", "", nullptr},     {"MAC", "", nullptr},          {"Version", "", nullptr},
    {"BuildTime", "", nullptr}, {"SerialNumber", "", nullptr}, {"Datetime", "", nullptr},
    {"content", "", nullptr},
};
HttpPostParam* g_pLogParamsArray = nullptr;

void setPostValue(HttpPostParam& field, const char* text) noexcept {
    if (text == nullptr) text = "";
    std::size_t n = std::strlen(text);
    // The cut is by bytes and leaves room for the NUL: 2000 bytes of text keep their first 1023.
    if (n > sizeof(field.value) - 1) n = sizeof(field.value) - 1;
    std::memcpy(field.value, text, n);
    field.value[n] = '\0';
}

}  // namespace dlk::log
