// The wall clock of the alarm service, with a seam for tests.
//
// Every call of the service (an add, the tick) reads the clock once at its
// start and computes everything from that one reading.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace dlk::timer {

// Seconds since the epoch: the test clock when one is set, else time().
int64_t clockNow();

// Replaces the clock (an empty function restores the wall clock). Set it
// before the service runs on other threads: the clock itself is not locked.
void setClockForTest(std::function<int64_t()> clock);

}  // namespace dlk::timer
