#include "Framework/Timer/alarm_workday.h"

namespace dlk::timer {

DayAnswer workDayAnswer(int tmYear, int tmYday) { return bus::judgeDay(tmYear, tmYday); }

uint64_t workDayGeneration() { return bus::workDayGeneration(); }

void workDayTick(int64_t wallNow, int64_t bootSeconds) { bus::workDayTick(wallNow, bootSeconds); }

}  // namespace dlk::timer
