// The process-wide log queue.
//
// Producers on any thread push records; the output thread is the only
// consumer. A push is one compare-and-swap on the queue's head, so a
// producer never waits for the output thread, for another producer's
// critical section or for any console, file or UDP output. The order of
// successful pushes is the queue order, and the output thread writes every
// sink in that order.
//
// The queue is constant-initialised: it can be used from load time, before
// DLK_InitLOG and before any static constructor of the process has run, and
// it has no length limit.
#pragma once

#include <sys/time.h>

#include <cstddef>

namespace dlk::log {

// One queued record and its text, in one allocation (the text follows the
// record). Created by the front end, owned by the queue, freed by the output
// thread with freeItem.
struct LogItem {
    LogItem* pNext;     // next newer record once taken from the queue
    int level;          // the caller's level, unchanged
    int bPrinted;       // 1: never written to the console
    int bTagged;        // 1: written with time stamp and level letter
    struct timeval tv;  // wall-clock time of queueing
    std::size_t textLen;
    char* pText;  // NUL-terminated, textLen bytes before the NUL
};

// A record with room for textLen bytes of text and the NUL, or null when the
// memory is not there. The text is left for the caller to fill.
LogItem* allocItem(std::size_t textLen) noexcept;
void freeItem(LogItem* item) noexcept;

// Stamps the record with the current wall-clock time and appends it.
void pushItem(LogItem* item, int level, int bTagged, int bPrinted) noexcept;

// Takes every queued record; the chain runs oldest first (null when empty).
LogItem* takeAll() noexcept;

// Sleeps while the queue is empty; returns once a record is queued. Only the
// output thread calls it.
void waitUntilQueued() noexcept;

}  // namespace dlk::log
