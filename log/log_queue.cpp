#include "log/log_queue.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace dlk::log {

namespace {

// Newest record first; the consumer reverses what it takes. Only whole-queue
// exchanges remove records, so a push can never see a recycled head (no ABA).
constinit std::atomic<LogItem*> g_pLogItemList{nullptr};

// Advanced by the push that finds the queue empty. The output thread sleeps
// on it while there is nothing to write, so an idle process costs no
// wake-ups; a producer pays for a wake-up only on the empty-to-non-empty
// transition, and only while the output thread actually sleeps.
constinit std::atomic<std::uint32_t> g_pushGeneration{0};

}  // namespace

LogItem* allocItem(std::size_t textLen) noexcept {
    void* raw = std::malloc(sizeof(LogItem) + textLen + 1);
    if (raw == nullptr) return nullptr;
    auto* item = new (raw) LogItem{};
    item->textLen = textLen;
    item->pText = reinterpret_cast<char*>(item + 1);
    item->pText[textLen] = '\0';
    return item;
}

void freeItem(LogItem* item) noexcept { std::free(item); }

void pushItem(LogItem* item, int level, int bTagged, int bPrinted) noexcept {
    item->level = level;
    item->bTagged = bTagged;
    item->bPrinted = bPrinted;
    gettimeofday(&item->tv, nullptr);
    LogItem* head = g_pLogItemList.load(std::memory_order_relaxed);
    do {
        item->pNext = head;
    } while (!g_pLogItemList.compare_exchange_weak(head, item, std::memory_order_release,
                                                   std::memory_order_relaxed));
    if (head == nullptr) {
        g_pushGeneration.fetch_add(1, std::memory_order_release);
        g_pushGeneration.notify_one();
    }
}

void waitUntilQueued() noexcept {
    for (;;) {
        const std::uint32_t generation = g_pushGeneration.load(std::memory_order_acquire);
        if (g_pLogItemList.load(std::memory_order_acquire) != nullptr) return;
        // A push after the load above changes the generation, so the wait
        // returns at once instead of missing it.
        g_pushGeneration.wait(generation, std::memory_order_acquire);
    }
}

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
