// Calendar arithmetic of the alarm scheduler, all in local time (TZ).
#pragma once

#include <cstdint>
#include <ctime>

namespace dlk::timer {

// Gregorian leap year of a year counted from 1900 (tm_year).
bool isLeapYear(int tmYear);

// Days of month tmMon (0-11) in year tmYear; February has 29 in leap years.
int daysInMonth(int tmYear, int tmMon);

// Local time to seconds since the epoch, normalising t in place; -1 when the
// C library cannot represent it. tm_isdst is ignored: a time given in summer
// is taken as summer time, the hour that occurs twice at the autumn change is
// always its first occurrence, and a time inside the spring gap is the
// moment just after the gap (02:30 becomes 03:30).
int64_t convert(struct tm& t);

// The local broken-down time of a moment.
struct tm localOf(int64_t t);

// Moves cur to the next calendar day. Only cur's date fields (year, month,
// day, weekday, day of year) are meaningful afterwards. A calendar step
// rather than 86,400 s, so a day of 23 or 25 hours is never skipped or
// taken twice.
void stepDay(struct tm& cur);

// Year, month and day of cur with the given time of day, converted.
int64_t dateAt(struct tm& onTime, const struct tm& cur, int hour, int minute, int second);

}  // namespace dlk::timer
