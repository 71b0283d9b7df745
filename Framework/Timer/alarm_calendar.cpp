#include "Framework/Timer/alarm_calendar.h"

#include <cstdint>

namespace dlk::timer {
namespace {

constexpr uint8_t g_DayOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The wall-clock reading of t's fields, normalised without any zone: two
// broken-down times show the same local date and time exactly when these agree.
int64_t wallClock(struct tm t) { return static_cast<int64_t>(::timegm(&t)); }

// The zone's offset from UTC in force at a moment.
long offsetAt(time_t moment) {
    struct tm local {};
    ::localtime_r(&moment, &local);
    return local.tm_gmtoff;
}

constexpr time_t kNear = 3 * 3600;

}  // namespace

bool isLeapYear(int tmYear) {
    const long year = 1900L + tmYear;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int tmYear, int tmMon) {
    if (tmMon == 1 && isLeapYear(tmYear)) return 29;
    return g_DayOfMonth[((tmMon % 12) + 12) % 12];
}

int64_t convert(struct tm& t) {
    struct tm asked = t;
    t.tm_isdst = -1;
    const time_t guess = ::mktime(&t);
    if (guess == static_cast<time_t>(-1)) return -1;
    // Nearly always no change of the zone's offset lies within three hours
    // (more than any change shifts the clock) and the reading is unique.
    const long offset = t.tm_gmtoff;
    if (offsetAt(guess - kNear) == offset && offsetAt(guess + kNear) == offset) return guess;

    // Near a change: every offset in force around it gives one reading of
    // the wall-clock time; a reading is exact when that offset is really in
    // force at its moment.
    asked.tm_isdst = 0;
    const int64_t wall = wallClock(asked);
    const long offsets[] = {offsetAt(guess - kNear), offset, offsetAt(guess + kNear)};
    int64_t exact = 0, inexact = 0;
    bool haveExact = false, haveInexact = false;
    for (long o : offsets) {
        const int64_t reading = wall - o;
        if (offsetAt(static_cast<time_t>(reading)) == o) {
            // The repeated hour of the autumn change: the first occurrence,
            // whatever an earlier conversion left behind.
            if (!haveExact || reading < exact) exact = reading;
            haveExact = true;
        } else {
            // Inside the spring gap: the moment just after it (02:30 is
            // read in the offset before the change and shows as 03:30).
            if (!haveInexact || reading > inexact) inexact = reading;
            haveInexact = true;
        }
    }
    const int64_t chosen = haveExact ? exact : inexact;
    t = localOf(chosen);
    return chosen;
}

struct tm localOf(int64_t t) {
    struct tm out {};
    const auto seconds = static_cast<time_t>(t);
    ::localtime_r(&seconds, &out);
    return out;
}

void stepDay(struct tm& cur) {
    // A calendar step on the date alone, normalised without any zone: the
    // result is exactly the next day whatever daylight-saving change lies
    // between.
    cur.tm_mday += 1;
    cur.tm_hour = 12;
    cur.tm_min = 0;
    cur.tm_sec = 0;
    cur.tm_isdst = 0;
    ::timegm(&cur);
}

int64_t dateAt(struct tm& onTime, const struct tm& cur, int hour, int minute, int second) {
    onTime.tm_year = cur.tm_year;
    onTime.tm_mon = cur.tm_mon;
    onTime.tm_mday = cur.tm_mday;
    onTime.tm_hour = hour;
    onTime.tm_min = minute;
    onTime.tm_sec = second;
    return convert(onTime);
}

}  // namespace dlk::timer
