#include "log/log_queue.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace dlk::log {

namespace {

// Newest record first; the consumer reverses what it takes. Only whole-queue
// exchanges remove records, so a push can never see a recycled head (no ABA).
constinit std::atomic<LogItem*> g_pLogItemList{nullptr};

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
