#include "log/log_pool.h"

#include <sys/mman.h>

#include <atomic>

namespace dlk::log::pool {

namespace {

// The region: kMaxSlots links (the free stack's "next" of each slot, a
// slot number plus one, 0 at the bottom), then the slots themselves.
constexpr std::size_t kLinkBytes =
    (kMaxSlots * sizeof(std::atomic<std::uint32_t>) + kSlotBytes - 1) / kSlotBytes * kSlotBytes;
constexpr std::size_t kRegionBytes = kLinkBytes + std::size_t{kMaxSlots} * kSlotBytes;

static_assert(sizeof(LogItem) % alignof(LogItem) == 0 && kSlotBytes % alignof(LogItem) == 0);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// 0 until reserved; kNoRegion when reserving failed (heap records only).
constexpr std::uintptr_t kNoRegion = 1;  // never a page's address
constinit std::atomic<std::uintptr_t> g_region{0};

// A slot given back waits here until kCoolSlots more have been given back
// after it: the writer has just read it, and a caller that took it at once
// would wait for its cache lines to come back from the writer's core.
constinit std::atomic<std::uint32_t> g_cooling[kCoolSlots]{};
alignas(64) constinit std::atomic<std::uint32_t> g_coolAt{0};

// Slots never handed out start at g_fresh.
alignas(64) constinit std::atomic<std::uint32_t> g_fresh{0};

// The free stack's head: generation << 32 | (slot number + 1). It, the
// fresh count and the cooling position each have a cache line of their own
// (callers change the first two, the output thread the third). Every take
// raises the generation, so a taker that looked at the head before a take
// and a give-back of the same slot fails its swap instead of handing the
// slot out a second time.
alignas(64) constinit std::atomic<std::uint64_t> g_head{0};

// The region, reserved by the first caller; null when it cannot be.
unsigned char* region() noexcept {
    std::uintptr_t r = g_region.load(std::memory_order_acquire);
    if (r == 0) {
        void* m = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        const std::uintptr_t mine =
            m == MAP_FAILED ? kNoRegion : reinterpret_cast<std::uintptr_t>(m);
        if (g_region.compare_exchange_strong(r, mine, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            r = mine;
        } else if (mine != kNoRegion) {
            ::munmap(m, kRegionBytes);  // another thread was first
        }
    }
    return r == kNoRegion ? nullptr : reinterpret_cast<unsigned char*>(r);
}

// The region once reserved (null before), for slots already handed out.
unsigned char* reserved() noexcept {
    std::uintptr_t r = g_region.load(std::memory_order_acquire);
    return r == kNoRegion ? nullptr : reinterpret_cast<unsigned char*>(r);
}

std::atomic<std::uint32_t>* links(unsigned char* r) noexcept {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(r);
}

LogItem* slotAt(unsigned char* r, std::uint32_t n) noexcept {
    return reinterpret_cast<LogItem*>(r + kLinkBytes + std::size_t{n} * kSlotBytes);
}

std::uint32_t slotNumber(unsigned char* r, const LogItem* item) noexcept {
    return static_cast<std::uint32_t>(
        (reinterpret_cast<const unsigned char*>(item) - (r + kLinkBytes)) / kSlotBytes);
}

}  // namespace

LogItem* take() noexcept {
    unsigned char* r = region();
    if (r == nullptr) return nullptr;
    std::uint64_t head = g_head.load(std::memory_order_acquire);
    while (static_cast<std::uint32_t>(head) != 0) {
        const std::uint32_t n = static_cast<std::uint32_t>(head) - 1;
        const std::uint32_t below = links(r)[n].load(std::memory_order_relaxed);
        const std::uint64_t next = ((head >> 32) + 1) << 32 | below;
        if (g_head.compare_exchange_weak(head, next, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
            return slotAt(r, n);
        }
    }
    std::uint32_t fresh = g_fresh.load(std::memory_order_relaxed);
    while (fresh < kMaxSlots &&
           !g_fresh.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed)) {
    }
    return fresh < kMaxSlots ? slotAt(r, fresh) : nullptr;
}

bool owns(const LogItem* item) noexcept {
    unsigned char* r = reserved();
    if (r == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(item);
    return p >= r + kLinkBytes && p < r + kRegionBytes;
}

void GiveBack::add(LogItem* slot) noexcept {
    unsigned char* r = reserved();
    const std::uint32_t at = g_coolAt.fetch_add(1, std::memory_order_relaxed) % kCoolSlots;
    // The one it displaces is free from now on (0: the ring still fills).
    const std::uint32_t n =
        g_cooling[at].exchange(slotNumber(r, slot) + 1, std::memory_order_acq_rel);
    if (n == 0) return;
    if (first_ == 0) {
        last_ = n;
    } else {
        links(r)[n - 1].store(first_, std::memory_order_relaxed);
    }
    first_ = n;
}

void GiveBack::flush() noexcept {
    if (first_ == 0) return;
    unsigned char* r = reserved();
    std::uint64_t head = g_head.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        links(r)[last_ - 1].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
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
