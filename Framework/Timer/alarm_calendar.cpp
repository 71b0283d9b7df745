#include "Framework/Timer/alarm_calendar.h"

#include <cstdint>

namespace dlk::timer {
namespace {

constexpr uint8_t g_DayOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The wall-clock reading of t's fields, normalised without any zone: two
// broken-down times show the same local date and time exactly when these agree.
int64_t wallClock(struct tm t) { return static_cast<int64_t>(::timegm(&t)); }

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
    // Both readings of the wall-clock time, as standard time and as summer
    // time. A reading is exact when converting it back shows the wall-clock
    // time asked for; the other reading is off by the zone's shift.
    struct tm asStandard = t;
    asStandard.tm_isdst = 0;
    struct tm asSummer = t;
    asSummer.tm_isdst = 1;
    const time_t standard = ::mktime(&asStandard);
    const time_t summer = ::mktime(&asSummer);
    if (standard == static_cast<time_t>(-1) && summer == static_cast<time_t>(-1)) return -1;
    if (standard == static_cast<time_t>(-1) || summer == static_cast<time_t>(-1)) {
        t = standard == static_cast<time_t>(-1) ? asSummer : asStandard;
        return static_cast<int64_t>(standard == static_cast<time_t>(-1) ? summer : standard);
    }
    const int64_t wanted = wallClock(t);
    const bool standardExact = wallClock(asStandard) == wanted;
    const bool summerExact = wallClock(asSummer) == wanted;
    bool takeSummer;
    if (standardExact && summerExact) {
        // The repeated hour of the autumn change (or a zone without summer
        // time, where both agree): the first occurrence, whatever an earlier
        // conversion left behind.
        takeSummer = summer < standard;
    } else if (standardExact != summerExact) {
        takeSummer = summerExact;
    } else {
        // A time inside the spring gap: the moment just after it.
        takeSummer = summer > standard;
    }
    t = takeSummer ? asSummer : asStandard;
    return static_cast<int64_t>(takeSummer ? summer : standard);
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
