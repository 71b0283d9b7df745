#include "log/log_repeat.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/log_queue.h"
#include "log/log_testing.h"

namespace dlk::log {

namespace {

constexpr int kSlots = 32;
constexpr std::size_t kTextMax = 240;

struct Slot {
    const char* place = nullptr;
    std::int64_t second = 0;  // monotonic second the counts belong to
    std::uint32_t count = 0;
    std::uint32_t suppressed = 0;
    int level = 0;
    char text[kTextMax] = {};
};

constinit std::mutex g_repeatLock;
Slot g_slots[kSlots];                     // guarded by g_repeatLock
constinit std::int64_t g_nextDueMs = -1;  // guarded by g_repeatLock

void queueSummary(const Slot& s) {
    std::size_t len = std::strlen(s.text);
    while (len > 0 && (s.text[len - 1] == '\n' || s.text[len - 1] == '\r')) --len;
    char line[kTextMax + 64];
    int n = std::snprintf(line, sizeof line, "%.*s ... repeated %u times\n", static_cast<int>(len),
                          s.text, s.suppressed);
    if (n <= 0) return;
    std::size_t size = std::strlen(line);
    admitAccounting(size);  // a summary counts lines: never refused
    LogItem* item = allocItem(size);
    if (item == nullptr) {
        releaseText(size);
        return;
    }
    std::memcpy(item->pText, line, size);
    pushItem(item, s.level, 1, 0);
}

// Ends the slot's second: its summary if it suppressed anything.
void closeSecond(Slot& s) {
    if (s.suppressed != 0) queueSummary(s);
    s.count = 0;
    s.suppressed = 0;
    s.text[0] = '\0';
}

}  // namespace

std::int64_t repeatClockMs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

RepeatVerdict countRepeat(const char* place, int level) noexcept {
    const std::int64_t second = repeatClockMs() / 1000;
    std::lock_guard lock(g_repeatLock);
    Slot* slot = nullptr;
    Slot* oldest = &g_slots[0];
    for (Slot& s : g_slots) {
        if (s.place == place) {
            slot = &s;
            break;
        }
        if (s.place == nullptr || s.second < oldest->second) oldest = &s;
    }
    if (slot == nullptr) {
        slot = oldest;
        closeSecond(*slot);
        slot->place = place;
        slot->second = second;
    }
    if (slot->second != second) {
        closeSecond(*slot);
        slot->second = second;
    }
    slot->level = level;
    if (++slot->count <= kRepeatLimit) return RepeatVerdict::kWrite;
    if (++slot->suppressed == 1) {
        const std::int64_t due = (second + 1) * 1000;
        const bool sooner = g_nextDueMs < 0 || due < g_nextDueMs;
        if (sooner) g_nextDueMs = due;
        if (sooner) wakeOutputThread();  // it recomputes how long it may sleep
        return RepeatVerdict::kFirstSuppressed;
    }
    return RepeatVerdict::kSuppressed;
}

void keepSuppressedText(const char* place, const char* text) noexcept {
    std::lock_guard lock(g_repeatLock);
    for (Slot& s : g_slots) {
        if (s.place != place) continue;
        std::snprintf(s.text, sizeof s.text, "%s", text);
        return;
    }
}

std::int64_t flushRepeatSummaries() noexcept {
    std::lock_guard lock(g_repeatLock);
    if (g_nextDueMs < 0) return -1;
    const std::int64_t nowMs = repeatClockMs();
    if (nowMs < g_nextDueMs) return g_nextDueMs;
    const std::int64_t second = nowMs / 1000;
    g_nextDueMs = -1;
    for (Slot& s : g_slots) {
        if (s.place == nullptr || s.suppressed == 0) continue;
        if (s.second < second) {
            closeSecond(s);
        } else {
            const std::int64_t due = (s.second + 1) * 1000;
            if (g_nextDueMs < 0 || due < g_nextDueMs) g_nextDueMs = due;
        }
    }
    return g_nextDueMs;
}

namespace testing {

void forgetRepeats() noexcept {
    std::lock_guard lock(g_repeatLock);
    for (Slot& s : g_slots) s = Slot{};
    g_nextDueMs = -1;
}

}  // namespace testing

}  // namespace dlk::log
