// The process-wide log queue.
//
// Producers on any thread push records; the output thread is the only
// consumer. A push is one compare-and-swap on the queue's head, so a
// producer never waits for the output thread, for another producer's
// critical section or for any console, file or UDP output. The order of
// successful pushes is the queue order, and the output thread writes every
// sink in that order.
//
// Memory bound: every record is counted with what it really costs (its
// text, the record and the allocator's share, recordBytes) from admission
// until the output thread frees it after writing, so the count covers the
// queue and the chain the output thread holds alike. A record that would
// take the count past queueLimit() is dropped and counted instead of
// queued; the one exception is a record offered to an empty queue (nothing
// queued, nothing held), taken whatever its size so that a single long
// message is never refused for its length alone. The library's accounting
// lines have a small reserve of their own above what other records may
// use, so the count stays within the limit while they get in.
//
// The queue is constant-initialised: it can be used from load time, before
// DLK_InitLOG and before any static constructor of the process has run.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace dlk::log {

// One queued record and its text, in one allocation (the text follows the
// record). Created by the front end, owned by the queue, freed by the output
// thread with freeItem.
struct LogItem {
    LogItem* pNext;      // next newer record once taken from the queue
    int level;           // the caller's level, unchanged
    int bPrinted;        // 1: never written to the console
    int bTagged;         // 1: written with time stamp and level letter
    std::uint32_t slot;  // the record pool's slot number + 1; 0: from the heap
    struct timeval tv;   // wall-clock time of queueing
    std::size_t textLen;
    char* pText;          // NUL-terminated, textLen bytes before the NUL
    std::size_t claimed;  // bytes admitted for it, given back by freeItem
};

inline constexpr std::size_t kDefaultQueueLimitBytes = 1024 * 1024;
// Room above the other records' share of the limit kept for accounting lines.
inline constexpr std::size_t kAccountingReserve = 4096;

// A record whose text (and its NUL) fits kSlotText bytes lives in one of
// the record pool's slots of kSlotBytes (log_pool.h); a longer one comes
// from the heap.
inline constexpr std::size_t kSlotBytes = 256;
inline constexpr std::size_t kSlotText = kSlotBytes - sizeof(LogItem) - 1;

// What a record with textLen bytes of text costs in memory: its slot, or
// the record, the text and its NUL, and the allocator's header and
// rounding. A short record that finds no free slot is counted as its slot
// all the same, so the count never depends on where a record came from.
constexpr std::size_t recordBytes(std::size_t textLen) noexcept {
    if (textLen <= kSlotText) return kSlotBytes;
    return (sizeof(LogItem) + textLen + 1 + 8 + 15) & ~std::size_t{15};
}

// Claims room for a record with textLen bytes of text. False (and the
// record counted as dropped) when it does not fit; the caller then drops
// the record. The claim is given back when the record is freed (freeItem)
// or, for a record never made, with releaseText.
bool admitText(std::size_t textLen) noexcept;
// Claims room for one of the library's own accounting lines (drops, repeat
// summaries, gaps): always granted, limit or not, since such a line is
// where lost records are counted; its bytes still count.
void admitAccounting(std::size_t textLen) noexcept;
// Gives back a claim whose record was never queued.
void releaseText(std::size_t textLen) noexcept;
// Counts records dropped on the way into the queue for another reason than
// room (no memory for the record); they are told with the others.
void countDropped(std::uint64_t records) noexcept;

// The limit and the bytes counted now (queued and held by the output thread).
void setQueueLimit(std::size_t bytes) noexcept;
std::size_t queueLimit() noexcept;
std::size_t queuedBytes() noexcept;

// Records dropped (no room, no memory) since the last call; resets the count.
std::uint64_t takeDropped() noexcept;

// A record with room for textLen bytes of text and the NUL, or null when the
// memory is not there. The text is left for the caller to fill; the record
// carries the claim that the caller made (admitText, admitAccounting) for
// textLen bytes of text. freeItem frees it and gives the claim back.
LogItem* allocItem(std::size_t textLen) noexcept;
void freeItem(LogItem* item) noexcept;
// Frees the records from first up to (not including) end, linked by pNext,
// with one update of the count and one give-back of their slots.
void freeItems(LogItem* first, const LogItem* end) noexcept;

// Stamps the record with the current wall-clock time, its level and flags.
void stampItem(LogItem* item, int level, int bTagged, int bPrinted) noexcept;
// Stamps the record (stampItem) and appends it.
void pushItem(LogItem* item, int level, int bTagged, int bPrinted) noexcept;

// Takes every queued record; the chain runs oldest first (null when empty).
// The records stay counted until they are freed.
LogItem* takeAll() noexcept;

// Only the output thread calls these two. prepareWakeUp makes the wake-up
// descriptor (once; false when none can be made, and the thread then looks
// every millisecond). waitUntilQueued sleeps until a record is queued, a
// wakeOutputThread call arrives, or timeoutMs passes (-1: no limit).
bool prepareWakeUp() noexcept;
void waitUntilQueued(int timeoutMs) noexcept;

// Wakes the output thread if it sleeps. Async-signal-safe.
void wakeOutputThread() noexcept;

// The output thread's wake-up descriptor (-1 without one), for a wait of
// the output thread that must also end on a wake-up, and the reading that
// clears it.
int wakeUpFd() noexcept;
void clearWakeUp() noexcept;

// The process is ending (exit, SIGTERM, a lost bus): from now on every wait
// of the output thread ends at the exit budget's deadline. Once asked it
// stays. askEnding also wakes the thread; both are async-signal-safe.
void askEnding() noexcept;
bool endingAsked() noexcept;

}  // namespace dlk::log
