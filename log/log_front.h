// The caller's side of logging: the gate, formatting and queueing.
#pragma once

#include <cstdarg>

#include "common/library_log.h"
#include "log/log_queue.h"
#include "log/log_state.h"

namespace dlk::log {

// True when a record of this level may be queued by the gated calls: logging
// is enabled and the level shares a bit with the mask. Two relaxed loads.
inline bool gatePasses(int level) noexcept {
    return g_bEnableLog.load(std::memory_order_relaxed) != 0 &&
           (level & g_iMinLevel.load(std::memory_order_relaxed)) != 0;
}

// Formats and queues one record (the gate has been checked). A message of
// any length is queued whole; when its text cannot be allocated beyond the
// first few hundred bytes, the process exits with status -1.
void queueFormatted(int level, int bTagged, const char* fmt, va_list ap) noexcept;

// Queues a copy of str, tagged, without the gate. A null str queues nothing.
void queueString(int level, const char* str, int bPrinted) noexcept;

// The library's own messages (common/library_log.h): gated, tagged, formatted.
void logMessage(int level, const char* fmt, ...) noexcept DLK_PRINTF(2, 3);

// The library's accounting lines, the ones that count what was lost (records
// dropped, repeats summarised, lines not written): tagged and formatted
// (at most 255 bytes), and queued whatever the gate, the repeat limit and
// the queue's limit say, since a count that is not written is a silent
// loss. False when the record cannot be allocated; the caller then keeps
// its count for a later line.
bool queueAccounting(int level, const char* fmt, ...) noexcept DLK_PRINTF(2, 3);

// An accounting line made but not queued, for the output thread to write
// at once (null without memory). bPrinted 1 keeps it off the console.
LogItem* makeAccounting(int level, int bPrinted, const char* fmt, ...) noexcept DLK_PRINTF(3, 4);

// mask |= levels (enable > 0) or mask &= ~levels, without losing a
// concurrent change of other bits.
void enableLevels(int levels, int enable) noexcept;

}  // namespace dlk::log

#define DLK_MAKE_ACCOUNTING(level, bPrinted, fmt, ...)                                             \
    ::dlk::log::makeAccounting((level), (bPrinted), "[%s] - %s(%d):" fmt, __FILE_NAME__, __func__, \
                               __LINE__ __VA_OPT__(, ) __VA_ARGS__)
