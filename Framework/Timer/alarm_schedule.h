// Fire times of alarms: the first one at the add, the next one after each
// firing. Pure functions of the record, a clock reading and the work-day
// calendar; the caller holds whatever lock the record needs.
#pragma once

#include <cstdint>
#include <ctime>

#include "Framework/Timer/alarm.h"

namespace dlk::timer {

// An EVERY_TIME alarm's interval in seconds: hour, minute and second of the
// request, each counted only when above 0.
int64_t intervalOf(const AlarmTimerItem& item);

// True for a weekDayMask that the WEEKDAY mode can use: 0 or bit 7 set (both
// read as Sundays only), or at least one day in bits 0-6.
bool weekDayMaskUsable(uint32_t mask);

// Every function below that returns 0 (or leaves timestamp 0) for want of a
// work-day table that has not come yet marks the alarm pending, with the
// day its search stopped at; without a pending mark, 0 means there is no
// fire time at all (the controller holds no table for the year).

// Fills onTime and timestamp of a fresh record whose requested fields are set
// (timestamp 0: no day could be found, or the work-day calendar could not
// answer). Also fixes the record's normalised fields (year and month of the
// month and year modes, the weekday mask) and the alarm's time of day.
void scheduleFirst(Alarm& alarm, int64_t now);

// The fire time after the firing at alarm.item.timestamp, seen by the tick at
// now; updates onTime. Always later than now, or 0 when there is none.
// EVERY_TIME keeps its cadence: the first fire time + k x interval after now.
int64_t nextFireTime(Alarm& alarm, int64_t now);

// The next occurrence after now of a repeating alarm that missed its fire
// time (a clock step forward, a suspend, a stalled loop); updates onTime.
// 0 when there is none (the work-day calendar cannot answer).
int64_t nextFireTimeAfter(Alarm& alarm, int64_t now);

// The next occurrence after now of a repeating calendar alarm, searched from
// now's day (and month, and year) rather than from its last fire time: after
// the clock stepped back, the occurrences between the new now and the old
// fire time are ahead again. Updates onTime; 0 when there is none.
int64_t occurrenceFromNow(Alarm& alarm, int64_t now);

// A pending alarm judged again once a table came: its next occurrence after
// now, searched from the day its search stopped at (or today, if later).
int64_t resumePending(Alarm& alarm, int64_t now);

}  // namespace dlk::timer
