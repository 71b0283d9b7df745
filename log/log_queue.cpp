#include "log/log_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "log/log_pool.h"
#include "log/log_testing.h"

namespace dlk::log {

namespace {

// Newest record first; the consumer reverses what it takes. Only whole-queue
// exchanges remove records, so a push can never see a recycled head (no ABA).
// The head, the byte count and the rest each have a cache line of their
// own: every call changes the first two, and the output thread's looks at
// the others would otherwise take the callers' line away from them.
alignas(64) constinit std::atomic<LogItem*> g_pLogItemList{nullptr};

alignas(64) constinit std::atomic<std::size_t> g_queuedBytes{0};
alignas(64) constinit std::atomic<std::size_t> g_queueLimit{kDefaultQueueLimitBytes};
constinit std::atomic<std::uint64_t> g_dropped{0};
constinit std::atomic<std::uint64_t> g_droppedTotal{0};  // never reset (benchmarks)

// The output thread sleeps in poll on this event counter while the queue is
// empty, so an idle process costs no wake-ups. A producer writes it only on
// the empty-to-non-empty transition and only while the thread says it
// sleeps; g_sleeping and the queue head are both sequentially consistent,
// so either the producer sees the thread asleep or the thread sees the
// record before it sleeps.
constinit std::atomic<int> g_wakeFd{-1};
constinit std::atomic<bool> g_sleeping{false};
constinit std::atomic<bool> g_ending{false};

void signalWakeFd() noexcept {
    int fd = g_wakeFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter already wakes the thread
}

}  // namespace

namespace {

constinit std::atomic<std::size_t> g_peakBytes{0};

void notePeak(std::size_t now) noexcept {
    std::size_t peak = g_peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !g_peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

bool admitText(std::size_t textLen) noexcept {
    const std::size_t size = recordBytes(textLen);
    const std::size_t limit = g_queueLimit.load(std::memory_order_relaxed);
    const std::size_t room = limit > kAccountingReserve ? limit - kAccountingReserve : limit;
    std::size_t now = g_queuedBytes.load(std::memory_order_relaxed);
    do {
        // Nothing queued or held: any one record, however long.
        if (now != 0 && (size > room || now > room - size)) {
            g_dropped.fetch_add(1, std::memory_order_relaxed);
            g_droppedTotal.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!g_queuedBytes.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
    notePeak(now + size);
    return true;
}

void admitAccounting(std::size_t textLen) noexcept {
    const std::size_t size = recordBytes(textLen);
    notePeak(g_queuedBytes.fetch_add(size, std::memory_order_relaxed) + size);
}

void countDropped(std::uint64_t records) noexcept {
    g_dropped.fetch_add(records, std::memory_order_relaxed);
    g_droppedTotal.fetch_add(records, std::memory_order_relaxed);
}

void releaseText(std::size_t textLen) noexcept {
    g_queuedBytes.fetch_sub(recordBytes(textLen), std::memory_order_relaxed);
}

void setQueueLimit(std::size_t bytes) noexcept {
    g_queueLimit.store(bytes, std::memory_order_relaxed);
}

std::size_t queueLimit() noexcept { return g_queueLimit.load(std::memory_order_relaxed); }

std::size_t queuedBytes() noexcept { return g_queuedBytes.load(std::memory_order_relaxed); }

std::uint64_t takeDropped() noexcept {
    if (g_dropped.load(std::memory_order_relaxed) == 0) return 0;
    return g_dropped.exchange(0, std::memory_order_relaxed);
}

LogItem* allocItem(std::size_t textLen) noexcept {
    LogItem* item = textLen <= kSlotText ? pool::take() : nullptr;
    if (item == nullptr) {
        void* raw = std::malloc(sizeof(LogItem) + textLen + 1);
        if (raw == nullptr) return nullptr;
        item = new (raw) LogItem{};
    }
    item->textLen = textLen;
    item->claimed = recordBytes(textLen);
    item->pText = reinterpret_cast<char*>(item + 1);
    item->pText[textLen] = '\0';
    return item;
}

void freeItem(LogItem* item) noexcept {
    if (item == nullptr) return;
    freeItems(item, item->pNext);
}

void freeItems(LogItem* first, const LogItem* end) noexcept {
    std::size_t claimed = 0;
    pool::GiveBack slots;
    while (first != end) {
        LogItem* next = first->pNext;
        claimed += first->claimed;
        if (pool::owns(first)) {
            slots.add(first);
        } else {
            std::free(first);
        }
        first = next;
    }
    slots.flush();
    g_queuedBytes.fetch_sub(claimed, std::memory_order_relaxed);
}

void stampItem(LogItem* item, int level, int bTagged, int bPrinted) noexcept {
    item->level = level;
    item->bTagged = bTagged;
    item->bPrinted = bPrinted;
    gettimeofday(&item->tv, nullptr);
}

void pushItem(LogItem* item, int level, int bTagged, int bPrinted) noexcept {
    stampItem(item, level, bTagged, bPrinted);
    LogItem* head = g_pLogItemList.load(std::memory_order_relaxed);
    do {
        item->pNext = head;
    } while (!g_pLogItemList.compare_exchange_weak(head, item, std::memory_order_seq_cst,
                                                   std::memory_order_relaxed));
    if (head == nullptr && g_sleeping.load(std::memory_order_seq_cst)) signalWakeFd();
}

bool prepareWakeUp() noexcept {
    if (g_wakeFd.load(std::memory_order_relaxed) >= 0) return true;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    g_wakeFd.store(fd, std::memory_order_relaxed);
    return true;
}

void waitUntilQueued(int timeoutMs) noexcept {
    int fd = g_wakeFd.load(std::memory_order_relaxed);
    if (fd < 0) {
        // No descriptor: look again after a millisecond.
        ::usleep(1000);
        return;
    }
    g_sleeping.store(true, std::memory_order_seq_cst);
    if (g_pLogItemList.load(std::memory_order_seq_cst) == nullptr) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, timeoutMs);
    }
    g_sleeping.store(false, std::memory_order_relaxed);
    std::uint64_t count = 0;
    ssize_t n = ::read(fd, &count, sizeof count);  // non-blocking: clears the counter
    (void)n;
}

void wakeOutputThread() noexcept { signalWakeFd(); }

int wakeUpFd() noexcept { return g_wakeFd.load(std::memory_order_relaxed); }

void clearWakeUp() noexcept {
    int fd = g_wakeFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    std::uint64_t count = 0;
    ssize_t n = ::read(fd, &count, sizeof count);  // non-blocking
    (void)n;
}

void askEnding() noexcept {
    g_ending.store(true, std::memory_order_seq_cst);
    signalWakeFd();
}

bool endingAsked() noexcept { return g_ending.load(std::memory_order_seq_cst); }

namespace testing {

std::size_t peakQueuedBytes() noexcept { return g_peakBytes.load(std::memory_order_relaxed); }

std::uint64_t droppedSinceStart() noexcept {
    return g_droppedTotal.load(std::memory_order_relaxed);
}

}  // namespace testing

LogItem* takeAll() noexcept {
    if (g_pLogItemList.load(std::memory_order_relaxed) == nullptr) return nullptr;
    LogItem* newest = g_pLogItemList.exchange(nullptr, std::memory_order_acquire);
    LogItem* oldest = nullptr;
    while (newest != nullptr) {
        LogItem* next = newest->pNext;
        newest->pNext = oldest;
        oldest = newest;
        newest = next;
    }
    return oldest;
}

}  // namespace dlk::log
