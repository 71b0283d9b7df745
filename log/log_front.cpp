#include "log/log_front.h"

#include <cstdio>
#include <cstring>

#include "common/c_boundary.h"
#include "log/log_queue.h"
#include "log/log_repeat.h"

namespace dlk::log {

namespace {

// Most messages fit here, so they cost one formatting pass and one copy.
constexpr std::size_t kShortText = 256;

}  // namespace

void queueFormatted(int level, int bTagged, const char* fmt, va_list ap) noexcept {
    if (fmt == nullptr) return;
    char shortText[kShortText];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(shortText, sizeof shortText, fmt, ap);
    if (n < 0) {  // an encoding error: there is no text to queue
        va_end(again);
        return;
    }
    auto len = static_cast<std::size_t>(n);
    if (!admitText(len)) {  // the queue is full: dropped and counted
        va_end(again);
        return;
    }
    LogItem* item = allocItem(len);
    if (len < sizeof shortText) {
        if (item == nullptr) {  // no memory for the record: dropped and counted
            releaseText(len);
            countDropped(1);
            va_end(again);
            return;
        }
        std::memcpy(item->pText, shortText, len);
    } else {
        // The record is the formatting buffer of a long text, so its failure
        // is that of a growable text.
        if (item == nullptr) outOfMemoryExit();
        std::vsnprintf(item->pText, len + 1, fmt, again);
    }
    va_end(again);
    // The record's text ends at its first NUL, as a C string does: a "%c"
    // of 0 ends the message on every sink alike.
    item->textLen = std::strlen(item->pText);
    pushItem(item, level, bTagged, 0);
}

namespace {

// Queues a copy of the first len bytes of text.
void queueCopy(int level, int bTagged, int bPrinted, const char* text, std::size_t len) {
    if (!admitText(len)) return;
    LogItem* item = allocItem(len);
    if (item == nullptr) {
        releaseText(len);
        countDropped(1);
        return;
    }
    std::memcpy(item->pText, text, len);
    pushItem(item, level, bTagged, bPrinted);
}

}  // namespace

void queueString(int level, const char* str, int bPrinted) noexcept {
    if (str == nullptr) return;
    queueCopy(level, 1, bPrinted, str, std::strlen(str));
}

namespace {

LogItem* makeAccountingV(int level, int bPrinted, const char* fmt, va_list ap) {
    char text[kShortText];
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) return nullptr;
    std::size_t len = std::strlen(text);
    admitAccounting(len);
    LogItem* item = allocItem(len);
    if (item == nullptr) {
        releaseText(len);
        return nullptr;
    }
    std::memcpy(item->pText, text, len);
    stampItem(item, level, 1, bPrinted);
    return item;
}

}  // namespace

bool queueAccounting(int level, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    LogItem* item = makeAccountingV(level, 0, fmt, ap);
    va_end(ap);
    if (item == nullptr) return false;
    pushItem(item, level, 1, 0);
    return true;
}

LogItem* makeAccounting(int level, int bPrinted, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    LogItem* item = makeAccountingV(level, bPrinted, fmt, ap);
    va_end(ap);
    return item;
}

bool levelEnabled(int level) noexcept { return gatePasses(level); }

void logMessage(int level, const char* fmt, ...) noexcept {
    if (!gatePasses(level) || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    // Error and warning lines are the ones outside input can provoke in
    // bulk; they are summarised when repeated (log/log_repeat.h), counted
    // by their text, so the text is made before the count.
    if ((level & (LOG_Fatal | LOG_Error | LOG_Warn)) == 0) {
        queueFormatted(level, 1, fmt, ap);
        va_end(ap);
        return;
    }
    char text[kShortText];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= 0 && countRepeat(fmt, level, text) == RepeatVerdict::kWrite) {
        if (static_cast<std::size_t>(n) < sizeof text) {
            queueCopy(level, 1, 0, text, std::strlen(text));
        } else {
            queueFormatted(level, 1, fmt, again);  // a long text is queued whole
        }
    }
    va_end(again);
}

void enableLevels(int levels, int enable) noexcept {
    if (enable > 0) {
        g_iMinLevel.fetch_or(levels, std::memory_order_relaxed);
    } else {
        g_iMinLevel.fetch_and(~levels, std::memory_order_relaxed);
    }
}

}  // namespace dlk::log
