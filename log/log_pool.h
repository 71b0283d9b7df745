// Record slots for short records, reused instead of allocated per call.
//
// A slot of kSlotBytes holds a LogItem and up to kSlotText bytes of text and
// its NUL; most records fit one. At most kMaxSlots slots exist; they are
// mapped in chunks of 256 (64 KiB), each when its first slot is first
// handed out, so a module that logs little maps one chunk. A slot given back is
// handed out again once kCoolSlots more have been given back after it (the
// output thread has just read it; a caller writing it at once would wait
// for its cache lines), and a slot never used is handed out only when no
// given-back one is free, so the slots a module ever touches are at most
// what its largest burst held plus kCoolSlots. The queue's memory bound (log_queue.h) counts a
// slot in use as kSlotBytes like any record, so the slots in use and the
// records from the heap together stay within Global.Log.QueueLimitBytes.
// When there is no free slot (a limit above the slots' total) or a chunk
// cannot be mapped, the record comes from the heap as before.
//
// Taking and giving back are lock-free and never wait: the free slots form
// a stack whose head carries a generation count, so a slot taken and given
// back between another taker's look and its swap cannot be handed out
// twice. Any thread may take or give back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/log_queue.h"

namespace dlk::log::pool {

inline constexpr std::uint32_t kMaxSlots = 8192;  // 2 MiB at most
inline constexpr std::uint32_t kCoolSlots = 1024;

// A free slot as a value-initialised record that knows its slot (item->slot),
// or null when there is none; its text, when used, starts right after the
// record.
LogItem* take() noexcept;

// True when item is one of the slots (and must go back with GiveBack).
bool owns(const LogItem* item) noexcept;

// Collects slots and gives them back together in one step, so the output
// thread pays one swap per batch instead of one per record.
class GiveBack {
public:
    GiveBack() = default;
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;
    ~GiveBack() { flush(); }

    void add(LogItem* slot) noexcept;
    void flush() noexcept;

private:
    std::uint32_t first_ = 0;  // slot numbers plus one; 0: none collected
    std::uint32_t last_ = 0;
};

namespace testing {
// Slots handed out for the first time since the process began: at most
// the most ever in use at once plus kCoolSlots.
std::uint32_t slotsTouched() noexcept;
}  // namespace testing

}  // namespace dlk::log::pool
