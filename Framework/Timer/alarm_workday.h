// The alarm scheduler's questions to the work-day calendar.
#pragma once

#include <cstdint>

#include "Framework/libuvEngine/workday.h"

namespace dlk::timer {

using bus::DayAnswer;

// Is the day (tm_year, tm_yday) a work day, a day off, not known yet (the
// year's table is asked for), or never known (the controller has none).
DayAnswer workDayAnswer(int tmYear, int tmYday);

// Changes whenever a table or a "none" answer arrives.
uint64_t workDayGeneration();

// The calendar's requests that are due, from the tick.
void workDayTick(int64_t wallNow, int64_t bootSeconds);

}  // namespace dlk::timer
