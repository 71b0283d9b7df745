// Seams for tests and benchmarks of the log service (not exported).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlk::log::testing {

// Called on the output thread after every batch, once the batch has been
// written and flushed, with g_LogRdPos at the batch's end.
using BatchObserver = void (*)(std::uint32_t rdPos, void* context);
void setBatchObserver(BatchObserver observer, void* context) noexcept;

// Forgets the counts of repeated library lines (no summary is queued), so
// a test that takes the queue after each call sees every line.
void forgetRepeats() noexcept;

// The highest count of queued and held record bytes since the process began.
std::size_t peakQueuedBytes() noexcept;

// Makes the clock of the repeat summaries stand at ms (monotonic
// milliseconds); a negative ms gives back the real clock.
void setRepeatClock(std::int64_t ms) noexcept;

// Records dropped on the way into the queue since the process began (the
// count the output thread tells and resets is another).
std::uint64_t droppedSinceStart() noexcept;

// The sequence number the next datagram gets.
std::uint16_t nextDatagramSeq() noexcept;

}  // namespace dlk::log::testing
