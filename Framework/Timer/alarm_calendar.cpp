#include "Framework/Timer/alarm_calendar.h"

#include <cstdint>

namespace dlk::timer {
namespace {

constexpr uint8_t g_DayOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

bool isLeapYear(int tmYear) {
    const long year = 1900L + tmYear;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int tmYear, int tmMon) {
    if (tmMon == 1 && isLeapYear(tmYear)) return 29;
    return g_DayOfMonth[((tmMon % 12) + 12) % 12];
}

time_t convert(struct tm& t) {
    t.tm_isdst = -1;
    return ::mktime(&t);
}

struct tm localOf(time_t t) {
    struct tm out {};
    ::localtime_r(&t, &out);
    return out;
}

void stepDay(struct tm& cur) {
    // Noon lies outside every daylight-saving change, so the normalised date
    // is exactly the next day.
    cur.tm_mday += 1;
    cur.tm_hour = 12;
    cur.tm_min = 0;
    cur.tm_sec = 0;
    convert(cur);
}

time_t dateAt(struct tm& onTime, const struct tm& cur, int hour, int minute, int second) {
    onTime.tm_year = cur.tm_year;
    onTime.tm_mon = cur.tm_mon;
    onTime.tm_mday = cur.tm_mday;
    onTime.tm_hour = hour;
    onTime.tm_min = minute;
    onTime.tm_sec = second;
    return convert(onTime);
}

}  // namespace dlk::timer
