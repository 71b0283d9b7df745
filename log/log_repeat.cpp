#include "log/log_repeat.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/log_queue.h"
#include "log/log_testing.h"

namespace dlk::log {

namespace {

// A text is told apart from the others of its place by this many bytes.
constexpr std::size_t kTextMax = 240;

// The counts of one place; small, since every summarised call scans them.
struct Place {
    const char* place = nullptr;
    std::int64_t second = 0;  // monotonic second the counts belong to
    std::uint32_t count = 0;
    std::uint32_t suppressed = 0;  // in texts and others together
    std::uint32_t others = 0;      // of texts that lost their entry
    std::uint32_t seq = 0;         // suppressed messages seen, the age of an entry
    int level = 0;
    int texts = 0;  // entries in use
};

// One distinct suppressed text of a place. Kept apart from Place, so that a
// process whose places never suppress anything never touches these pages.
struct TextCount {
    std::uint64_t hash;
    std::uint32_t count;
    std::uint32_t first;  // seq when it took the entry
    std::uint32_t last;   // seq when it was last seen
    std::uint32_t len;
    char text[kTextMax];
};

constinit std::mutex g_repeatLock;
Place g_places[kRepeatPlaces];                      // guarded by g_repeatLock
TextCount g_texts[kRepeatPlaces][kRepeatTexts];     // guarded by g_repeatLock
constinit std::int64_t g_nextDueMs = -1;            // guarded by g_repeatLock
constinit std::atomic<std::int64_t> g_fixedMs{-1};  // tests: a clock that stands

std::uint64_t hashText(const char* text, std::size_t len) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// The text as it is compared and shown: without its line end, cut to
// kTextMax - 1 bytes.
std::size_t shownLength(const char* text) {
    std::size_t len = ::strnlen(text, kTextMax - 1);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    return len;
}

// Appends to a fixed buffer; what does not fit is cut.
struct Line {
    char buf[kRepeatNamed * (kTextMax + 32) + 64];
    std::size_t len = 0;

    void append(const char* text, std::size_t n) {
        n = std::min(n, sizeof buf - 1 - len);
        std::memcpy(buf + len, text, n);
        len += n;
    }
    void times(const char* lead, std::uint32_t n) {
        char part[48];
        int k = std::snprintf(part, sizeof part, "%s%u %s", lead, n, n == 1 ? "time" : "times");
        if (k > 0) append(part, static_cast<std::size_t>(k));
    }
};

// The length of the message prefix "[file] - function(line):" of text, or 0.
std::size_t prefixLength(const char* text, std::size_t len) {
    for (std::size_t i = 0; i + 1 < len; ++i) {
        if (text[i] == ')' && text[i + 1] == ':') return i + 2;
    }
    return 0;
}

void queueSummary(const Place& p, TextCount* texts) {
    // Most frequent first; among equals the one that came first.
    std::sort(texts, texts + p.texts, [](const TextCount& a, const TextCount& b) {
        return a.count != b.count ? a.count > b.count : a.first < b.first;
    });
    const int named = std::min(p.texts, kRepeatNamed);
    std::uint32_t others = p.others;
    for (int i = named; i < p.texts; ++i) others += texts[i].count;
    Line line;
    const std::size_t prefix = named > 0 ? prefixLength(texts[0].text, texts[0].len) : 0;
    for (int i = 0; i < named; ++i) {
        const TextCount& t = texts[i];
        std::size_t skip = 0;
        if (i > 0) {
            line.append(" | ", 3);
            if (prefix != 0 && t.len >= prefix && std::memcmp(t.text, texts[0].text, prefix) == 0)
                skip = prefix;
        }
        line.append(t.text + skip, t.len - skip);
        line.times(i == 0 ? " ... repeated " : " ... ", t.count);
    }
    if (others != 0) {
        char part[48];
        int k = std::snprintf(part, sizeof part, "%s%u other%s", named > 0 ? " and " : "", others,
                              others == 1 ? "" : "s");
        if (k > 0) line.append(part, static_cast<std::size_t>(k));
    }
    line.append("\n", 1);
    if (line.buf[line.len - 1] != '\n') line.buf[line.len - 1] = '\n';  // cut: still one line
    admitAccounting(line.len);  // a summary counts lines: never refused
    LogItem* item = allocItem(line.len);
    if (item == nullptr) {
        releaseText(line.len);
        return;
    }
    std::memcpy(item->pText, line.buf, line.len);
    pushItem(item, p.level, 1, 0);
}

// Ends the place's second: its summary if it suppressed anything.
void closeSecond(int index) {
    Place& p = g_places[index];
    if (p.suppressed != 0) queueSummary(p, g_texts[index]);
    const char* place = p.place;
    p = Place{};
    p.place = place;
}

// Counts one suppressed text of the place.
void countText(int index, const char* text) {
    Place& p = g_places[index];
    TextCount* texts = g_texts[index];
    const std::size_t len = shownLength(text);
    const std::uint64_t hash = hashText(text, len);
    const std::uint32_t seq = ++p.seq;
    for (int i = 0; i < p.texts; ++i) {
        TextCount& t = texts[i];
        if (t.hash == hash && t.len == len && std::memcmp(t.text, text, len) == 0) {
            ++t.count;
            t.last = seq;
            return;
        }
    }
    TextCount* entry = nullptr;
    if (p.texts < kRepeatTexts) {
        entry = &texts[p.texts++];
    } else {
        // The rarest, least recently seen entry makes room; its count stays
        // in the summary as others.
        entry = &texts[0];
        for (int i = 1; i < kRepeatTexts; ++i) {
            const TextCount& t = texts[i];
            if (t.count < entry->count || (t.count == entry->count && t.last < entry->last))
                entry = &texts[i];
        }
        p.others += entry->count;
    }
    entry->hash = hash;
    entry->count = 1;
    entry->first = seq;
    entry->last = seq;
    entry->len = static_cast<std::uint32_t>(len);
    std::memcpy(entry->text, text, len);
}

}  // namespace

std::int64_t repeatClockMs() noexcept {
    const std::int64_t fixed = g_fixedMs.load(std::memory_order_relaxed);
    if (fixed >= 0) return fixed;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

RepeatVerdict countRepeat(const char* place, int level, const char* text) noexcept {
    const std::int64_t second = repeatClockMs() / 1000;
    std::lock_guard lock(g_repeatLock);
    int index = -1;
    int oldest = 0;
    for (int i = 0; i < kRepeatPlaces; ++i) {
        const Place& p = g_places[i];
        if (p.place == place) {
            index = i;
            break;
        }
        if (p.place == nullptr ||
            (g_places[oldest].place != nullptr && p.second < g_places[oldest].second))
            oldest = i;
    }
    if (index < 0) {
        index = oldest;
        closeSecond(index);
        g_places[index].place = place;
        g_places[index].second = second;
    }
    Place& p = g_places[index];
    if (p.second != second) {
        closeSecond(index);
        p.second = second;
    }
    p.level = level;
    if (++p.count <= kRepeatLimit) return RepeatVerdict::kWrite;
    countText(index, text != nullptr ? text : "");
    if (++p.suppressed == 1) {
        const std::int64_t due = (second + 1) * 1000;
        const bool sooner = g_nextDueMs < 0 || due < g_nextDueMs;
        if (sooner) g_nextDueMs = due;
        if (sooner) wakeOutputThread();  // it recomputes how long it may sleep
    }
    return RepeatVerdict::kSuppressed;
}

std::int64_t flushRepeatSummaries() noexcept {
    std::lock_guard lock(g_repeatLock);
    if (g_nextDueMs < 0) return -1;
    const std::int64_t nowMs = repeatClockMs();
    if (nowMs < g_nextDueMs) return g_nextDueMs;
    const std::int64_t second = nowMs / 1000;
    g_nextDueMs = -1;
    for (int i = 0; i < kRepeatPlaces; ++i) {
        const Place& p = g_places[i];
        if (p.place == nullptr || p.suppressed == 0) continue;
        if (p.second < second) {
            const std::int64_t kept = p.second;
            closeSecond(i);
            g_places[i].second = kept;
        } else {
            const std::int64_t due = (p.second + 1) * 1000;
            if (g_nextDueMs < 0 || due < g_nextDueMs) g_nextDueMs = due;
        }
    }
    return g_nextDueMs;
}

void flushAllRepeatSummaries() noexcept {
    std::lock_guard lock(g_repeatLock);
    if (g_nextDueMs < 0) return;
    g_nextDueMs = -1;
    for (int i = 0; i < kRepeatPlaces; ++i) {
        if (g_places[i].place == nullptr || g_places[i].suppressed == 0) continue;
        // The second goes on: what comes later in it is still limited.
        const std::int64_t second = g_places[i].second;
        const std::uint32_t count = g_places[i].count;
        closeSecond(i);
        g_places[i].second = second;
        g_places[i].count = count;
    }
}

namespace testing {

void forgetRepeats() noexcept {
    std::lock_guard lock(g_repeatLock);
    for (Place& p : g_places) p = Place{};
    g_nextDueMs = -1;
}

void setRepeatClock(std::int64_t ms) noexcept { g_fixedMs.store(ms, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dlk::log
