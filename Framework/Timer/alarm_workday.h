// The alarm scheduler's question to the work-day calendar.
#pragma once

namespace dlk::timer {

// Is the day (tm_year, tm_yday) a work day: 1 yes, 0 a day off, negative the
// calendar cannot tell (no table, a table of another year, day out of range).
int workDayAnswer(int tmYear, int tmYday);

}  // namespace dlk::timer
