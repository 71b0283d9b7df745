// Summaries of repeated library messages.
//
// An error or warning library message (common/library_log.h; fatal, error
// and warning levels) from the same place, i.e. the same format, written more than kRepeatLimit
// times within one second is written kRepeatLimit times; the rest of that second is counted, not
// formatted, and at the end of the second one line of the same level says
// "<the first suppressed message> ... repeated N times". A peer that floods
// a module with bad messages then costs at most 11 lines a second per place.
#pragma once

#include <cstdint>

namespace dlk::log {

inline constexpr std::uint32_t kRepeatLimit = 10;

enum class RepeatVerdict {
    kWrite,            // queue the message
    kFirstSuppressed,  // keep its text with keepSuppressedText, queue nothing
    kSuppressed,       // counted only
};

// Counts one message of this place in the current second.
RepeatVerdict countRepeat(const char* place, int level) noexcept;

// The text of the first suppressed message of the place in this second.
void keepSuppressedText(const char* place, const char* text) noexcept;

// Queues the summary of every place whose second has ended; the monotonic
// time in milliseconds when the next summary falls due, or -1 for none.
std::int64_t flushRepeatSummaries() noexcept;

// Monotonic milliseconds, the clock of the summaries.
std::int64_t repeatClockMs() noexcept;

}  // namespace dlk::log
