/*
 * Hands the day to CurrentIsWorkDay and returns its answer unchanged.
 */
#include "Framework/Timer/alarm_workday.h"

#include "dlk_bus.h"

namespace dlk::timer {

int workDayAnswer(int tmYear, int tmYday) { return CurrentIsWorkDay(tmYear, tmYday); }

}  // namespace dlk::timer
