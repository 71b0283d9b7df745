// The clocks of the alarm service, with seams for tests.
//
// Every call of the service (an add, the tick) reads the wall clock once at
// its start and computes everything from that one reading. The tick also
// reads the boot clock (CLOCK_BOOTTIME: it runs on through a suspend and is
// never set), so that a wall clock that moves by more or less than the boot
// clock between two ticks shows a step of the wall clock. A slice of due
// alarms measures its time on the steady clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace dlk::timer {

struct ClockReading {
    int64_t wallMs;  // the wall clock, milliseconds since the epoch
    int64_t bootMs;  // the boot clock, milliseconds since boot
};

// Seconds since the epoch: the test clock when one is set, else the wall
// clock.
int64_t clockNow();

// Both clocks at once. Under a test wall clock without a test boot clock the
// boot clock follows the wall clock, so that no step is ever seen.
ClockReading clockReading();

// The steady clock in nanoseconds (the test slice clock when one is set).
int64_t sliceClockNs();

// Replace the clocks (an empty function restores the real one). Set them
// before the service runs on other threads: the clocks are not locked.
void setClockForTest(std::function<int64_t()> clock);         // wall, seconds
void setBootClockForTest(std::function<int64_t()> clockMs);   // boot, milliseconds
void setSliceClockForTest(std::function<int64_t()> clockNs);  // steady, nanoseconds

}  // namespace dlk::timer
