// One alarm as the table owns it: the exported record plus what the
// scheduler keeps beside it.
#pragma once

#include <cstdint>

#include "dlk_timer.h"

namespace dlk::timer {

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
};

}  // namespace dlk::timer
