#include "log/log_pool.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

namespace dlk::log::pool {

namespace {

// The slots come in chunks of kChunkSlots, each mapped when its first slot
// is first handed out: a chunk holds its slots' links (the free stack's
// "next" of each slot, a slot number plus one, 0 at the bottom), then the
// slots themselves.
constexpr std::uint32_t kChunkSlots = 256;
constexpr std::uint32_t kChunks = kMaxSlots / kChunkSlots;
constexpr std::size_t kLinkBytes =
    (kChunkSlots * sizeof(std::atomic<std::uint32_t>) + kSlotBytes - 1) / kSlotBytes * kSlotBytes;
constexpr std::size_t kChunkBytes = kLinkBytes + std::size_t{kChunkSlots} * kSlotBytes;

static_assert(kMaxSlots % kChunkSlots == 0);
static_assert(kSlotBytes % alignof(LogItem) == 0);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// 0 until mapped; kNoChunk when mapping failed (its slots are never used).
constexpr std::uintptr_t kNoChunk = 1;  // never a page's address
constinit std::atomic<std::uintptr_t> g_chunks[kChunks]{};

// Slots never handed out start at g_fresh. It, the free stack's head and
// the cooling position each have a cache line of their own (callers change
// the first two, the output thread the third).
alignas(64) constinit std::atomic<std::uint32_t> g_fresh{0};

// The free stack's head: generation << 32 | (slot number + 1). Every take
// raises the generation, so a taker that looked at the head before a take
// and a give-back of the same slot fails its swap instead of handing the
// slot out a second time.
alignas(64) constinit std::atomic<std::uint64_t> g_head{0};

// A slot given back waits here until kCoolSlots more have been given back
// after it: the writer has just read it, and a caller that took it at once
// would wait for its cache lines to come back from the writer's core.
alignas(64) constinit std::atomic<std::uint32_t> g_coolAt{0};
constinit std::atomic<std::uint32_t> g_cooling[kCoolSlots]{};

// The chunk of slot n, mapped by the first caller; null when it cannot be.
unsigned char* chunkFor(std::uint32_t n) noexcept {
    std::atomic<std::uintptr_t>& c = g_chunks[n / kChunkSlots];
    std::uintptr_t r = c.load(std::memory_order_acquire);
    if (r == 0) {
        void* m = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        const std::uintptr_t mine =
            m == MAP_FAILED ? kNoChunk : reinterpret_cast<std::uintptr_t>(m);
        if (c.compare_exchange_strong(r, mine, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
            r = mine;
        } else if (mine != kNoChunk) {
            ::munmap(m, kChunkBytes);  // another thread was first
        }
    }
    return r == kNoChunk ? nullptr : reinterpret_cast<unsigned char*>(r);
}

// The chunk of a slot already handed out (so mapped).
unsigned char* mappedChunk(std::uint32_t n) noexcept {
    return reinterpret_cast<unsigned char*>(
        g_chunks[n / kChunkSlots].load(std::memory_order_acquire));
}

std::atomic<std::uint32_t>& link(std::uint32_t n) noexcept {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(mappedChunk(n))[n % kChunkSlots];
}

LogItem* slotAt(unsigned char* chunk, std::uint32_t n) noexcept {
    auto* item = new (chunk + kLinkBytes + std::size_t{n % kChunkSlots} * kSlotBytes) LogItem{};
    item->slot = n + 1;
    return item;
}

}  // namespace

LogItem* take() noexcept {
    std::uint64_t head = g_head.load(std::memory_order_acquire);
    while (static_cast<std::uint32_t>(head) != 0) {
        const std::uint32_t n = static_cast<std::uint32_t>(head) - 1;
        const std::uint32_t below = link(n).load(std::memory_order_relaxed);
        const std::uint64_t next = ((head >> 32) + 1) << 32 | below;
        if (g_head.compare_exchange_weak(head, next, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
            return slotAt(mappedChunk(n), n);
        }
    }
    std::uint32_t fresh = g_fresh.load(std::memory_order_relaxed);
    while (fresh < kMaxSlots &&
           !g_fresh.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed)) {
    }
    if (fresh >= kMaxSlots) return nullptr;
    unsigned char* chunk = chunkFor(fresh);
    return chunk == nullptr ? nullptr : slotAt(chunk, fresh);
}

bool owns(const LogItem* item) noexcept { return item->slot != 0; }

void GiveBack::add(LogItem* slot) noexcept {
    const std::uint32_t at = g_coolAt.fetch_add(1, std::memory_order_relaxed) % kCoolSlots;
    // The one it displaces is free from now on (0: the ring still fills).
    const std::uint32_t n = g_cooling[at].exchange(slot->slot, std::memory_order_acq_rel);
    if (n == 0) return;
    if (first_ == 0) {
        last_ = n;
    } else {
        link(n - 1).store(first_, std::memory_order_relaxed);
    }
    first_ = n;
}

void GiveBack::flush() noexcept {
    if (first_ == 0) return;
    std::uint64_t head = g_head.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        link(last_ - 1).store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
        next = (head & ~std::uint64_t{0xffffffff}) | first_;
    } while (!g_head.compare_exchange_weak(head, next, std::memory_order_release,
                                           std::memory_order_relaxed));
    first_ = 0;
    last_ = 0;
}

namespace testing {

std::uint32_t slotsTouched() noexcept { return g_fresh.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dlk::log::pool
