// One alarm as the table owns it: the exported record plus what the
// scheduler and the table keep beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dlk_timer.h"

namespace dlk::timer {

// Fire order: timestamp ascending, then priority descending, then order of
// entry. A total order: no two alarms compare equal.
// The fire-order key of an alarm that waits for a work-day table: behind
// every alarm with a fire time, never due. Its record shows timestamp 0.
constexpr int64_t kPendingKey = INT64_MAX;

struct FireKey {
    int64_t timestamp;
    int priority;
    uint64_t seq;
};

struct FireOrder {
    bool operator()(const FireKey& a, const FireKey& b) const {
        if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.seq < b.seq;
    }
};

struct Alarm {
    AlarmTimerItem item{};
    // The local time of day every firing of a day mode keeps. It is fixed at
    // the add and restored before each conversion, so that a conversion that
    // moved the clock time (a time inside a daylight-saving gap) does not
    // shift every later firing.
    int todHour = 0;
    int todMinute = 0;
    int todSecond = 0;
    // Order of entry into the table: the last key of the fire order, so that
    // alarms of one second and one priority fire in the order they were added.
    uint64_t seq = 0;
    // The table's links: this alarm's slot in the fire order, and the older
    // alarm with the same id (ids repeat after a restart).
    size_t slot = 0;
    Alarm* shadowed = nullptr;
    // Set while the tick runs the alarm's callback (the table is not locked
    // then); a removal meanwhile sets removed and leaves the freeing to the
    // tick.
    bool firing = false;
    bool removed = false;
    // Waiting for a work-day table: the day search stopped at pendingDay
    // (a local date), whose year has no table yet.
    bool pending = false;
    struct tm pendingDay {};
};

}  // namespace dlk::timer
