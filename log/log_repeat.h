// Summaries of repeated library messages.
//
// An error or warning library message (common/library_log.h; fatal, error
// and warning levels) from the same place, i.e. the same format, written
// more than kRepeatLimit times within one second is written kRepeatLimit
// times; the rest of that second is counted per distinct text, and at the
// end of the second one line of the same level stands for them:
//
//   "<text A> ... repeated 7 times | <text B> ... 3 times | ... and M others"
//
// naming up to kRepeatNamed texts, the most frequent first (ties: the one
// seen first), each with its count, and "M others" for every further
// suppressed message. The counts of one summary add up to the messages it
// stands for, so written + summarised = offered for every place. A text
// after the first drops the message prefix it shares with the first ("[file]
// - function(line):"). A place with one suppressed text gets the plain
// "<text> ... repeated N times".
//
// Memory is fixed: kRepeatPlaces places, each counting at most kRepeatTexts
// distinct texts per second. A further text of a full place takes the entry
// of the rarest (and least recently seen) one, whose count moves to "others":
// the total stays exact, and a text that comes often keeps its entry. A
// peer that floods a module with bad messages, each one different, thus
// costs at most 11 lines a second per place and no memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlk::log {

inline constexpr std::uint32_t kRepeatLimit = 10;
inline constexpr int kRepeatPlaces = 32;
inline constexpr int kRepeatTexts = 16;
inline constexpr int kRepeatNamed = 4;

enum class RepeatVerdict {
    kWrite,       // queue the message
    kSuppressed,  // counted for the summary, queue nothing
};

// Counts one message of this place in the current second; text is the
// formatted message (compared on its first bytes; a trailing newline is not
// part of it).
RepeatVerdict countRepeat(const char* place, int level, const char* text) noexcept;

// Queues the summary of every place whose second has ended; the monotonic
// time in milliseconds when the next summary falls due, or -1 for none.
std::int64_t flushRepeatSummaries() noexcept;

// Queues every pending summary now, seconds ended or not: the drain at the
// end of the process calls it so that no count waits for a second that
// never ends.
void flushAllRepeatSummaries() noexcept;

// Monotonic milliseconds, the clock of the summaries.
std::int64_t repeatClockMs() noexcept;

}  // namespace dlk::log
