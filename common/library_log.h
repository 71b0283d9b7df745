// The library's internal log API. Its own log messages each begin with the prefix
// "[%s] - %s(%d):" filled with the source file's base name, the function and
// the line, and its format ends with "\n" (written by the caller).
//
// The messages go through dlk::log::logMessage, the internal twin of DLK_LOG
// (same gate, same queue), which the library reaches without its exported
// symbol table.
#pragma once

#include "dlk_log.h"

namespace dlk::log {
void logMessage(int level, const char* fmt, ...) noexcept DLK_PRINTF(2, 3);
// True when logMessage would queue a line of this level: for a caller whose
// arguments cost something to make (a text built for the line only).
bool levelEnabled(int level) noexcept;
// The library's accounting lines, the ones that count what was lost:
// tagged, at most 255 bytes, and queued whatever the gate, the repeat
// limit and the queue's limit say. False only without memory for the line.
bool queueAccounting(int level, const char* fmt, ...) noexcept DLK_PRINTF(2, 3);
// Writes everything queued to every sink before the process ends (within
// the exit budget, common/exit_budget.h); for an ending that runs no exit
// handlers.
void drainLogQueue() noexcept;
}  // namespace dlk::log

#define DLK_LOGL(level, fmt, ...)                                                  \
    ::dlk::log::logMessage((level), "[%s] - %s(%d):" fmt, __FILE_NAME__, __func__, \
                           __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// An accounting line (see queueAccounting) with the message prefix.
#define DLK_LOG_ACCOUNTING(level, fmt, ...)                                             \
    ::dlk::log::queueAccounting((level), "[%s] - %s(%d):" fmt, __FILE_NAME__, __func__, \
                                __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define DLK_LOGE(fmt, ...) DLK_LOGL(LOG_Error, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DLK_LOGW(fmt, ...) DLK_LOGL(LOG_Warn, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DLK_LOGD(fmt, ...) DLK_LOGL(LOG_Debug, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DLK_LOGI(fmt, ...) DLK_LOGL(LOG_Info, fmt __VA_OPT__(, ) __VA_ARGS__)
