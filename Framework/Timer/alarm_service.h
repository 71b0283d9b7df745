// The alarm service: the table, its lock, the id counter and the 200 ms
// tick on the loop given to init.
//
// Threads: init, cleanup and the tick run on the loop's thread; add and
// remove on any thread. One lock guards the table, held for every add and
// remove and by the tick except while a callback runs: callbacks may add and
// remove alarms. A removal on another thread of the alarm whose callback
// runs waits for the callback to return, so that once remove returns the
// removed alarm's callback is neither running nor called again.
//
// Due alarms fire in slices of at most kSliceNs of work; a slice that leaves
// due alarms behind goes on in the next loop turn (an idle handle), judged
// from the tick that found them due.
#pragma once

#include <uv.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "Framework/Timer/alarm_clock.h"
#include "dlk_timer.h"

namespace dlk::timer {

int init(uv_loop_t* loop);
void cleanup();

// `request` carries the arguments of AlarmTimerAdd in its fields (the six
// requested date fields, weekDayMask, repMode, pOnTimerCb, priority,
// pUserData). Returns the id or -1, with the cause in *pErrno.
int add(const AlarmTimerItem& request, int* pErrno);
int remove(uint32_t timerId);

// One tick at a reading of the clocks: a wall clock that moved by more or
// less than the boot clock since the previous tick was stepped (logged; after
// a step back every alarm is judged again from now).
void tick(const ClockReading& reading);

// For tests: one tick at the current clock reading (with every slice it
// leaves, run at once), a copy of the table in
// fire order, and a return to the state at load (table emptied, tick handle
// closed, clock restored).
void tickOnce();
std::vector<AlarmTimerItem> snapshotForTest();
void resetForTest();

}  // namespace dlk::timer
