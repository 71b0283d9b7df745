#include "Framework/Timer/alarm_schedule.h"

#include "Framework/Timer/alarm_calendar.h"
#include "Framework/Timer/alarm_workday.h"

namespace dlk::timer {
namespace {

// Work-day searches end on their own at a year without a table; the bound
// only guarantees an end whatever the tables say.
constexpr int kMaxDaySearch = 2 * 366;
constexpr uint32_t kWeekendMask = 0x41;  // Sunday and Saturday

// Steps cur until the calendar answers `wanted` for it. False when the
// calendar cannot answer; when only because the table of cur's year has not
// come yet, the alarm is marked pending at cur.
bool findCalendarDay(Alarm& alarm, struct tm& cur, DayAnswer wanted) {
    for (int i = 0; i < kMaxDaySearch; ++i) {
        const DayAnswer answer = workDayAnswer(cur.tm_year, cur.tm_yday);
        if (answer == wanted) return true;
        if (answer == DayAnswer::Pending) {
            alarm.pending = true;
            alarm.pendingDay = cur;
            return false;
        }
        if (answer == DayAnswer::NoTable) return false;
        stepDay(cur);
    }
    return false;
}

// Steps cur until its weekday is in mask (bits 0-6).
bool findWeekday(struct tm& cur, uint32_t mask) {
    for (int i = 0; i < 7; ++i) {
        if ((mask >> cur.tm_wday) & 1u) return true;
        stepDay(cur);
    }
    return false;
}

uint32_t normalisedMask(uint32_t mask) { return (mask == 0 || (mask & 0x80u) != 0) ? 1u : mask; }

int64_t convertAtTimeOfDay(Alarm& alarm) {
    auto& on = alarm.item.onTime;
    on.tm_hour = alarm.todHour;
    on.tm_min = alarm.todMinute;
    on.tm_sec = alarm.todSecond;
    return convert(on);
}

int64_t nextMonthDay(Alarm& alarm) {
    alarm.item.onTime.tm_mon += 1;  // December becomes January of the next year
    return convertAtTimeOfDay(alarm);
}

int64_t nextYearDay(Alarm& alarm) {
    alarm.item.onTime.tm_year += 1;
    return convertAtTimeOfDay(alarm);
}

int64_t nextMonthLastDay(Alarm& alarm) {
    auto& on = alarm.item.onTime;
    const int month = on.tm_mon + 1;
    on.tm_year += month / 12;
    on.tm_mon = month % 12;
    on.tm_mday = daysInMonth(on.tm_year, on.tm_mon);
    return convertAtTimeOfDay(alarm);
}

// on moved to the last day of the month that now lies in.
void atLastDayOfMonth(struct tm& on, const struct tm& now) {
    on.tm_year = now.tm_year;
    on.tm_mon = now.tm_mon;
    on.tm_mday = daysInMonth(now.tm_year, now.tm_mon);
}

int64_t atDayOf(Alarm& alarm, const struct tm& cur) {
    return dateAt(alarm.item.onTime, cur, alarm.todHour, alarm.todMinute, alarm.todSecond);
}

// The day rules shared by the first scheduling and the re-schedule: from
// cur, the first day the mode fires on, at the alarm's time of day.
int64_t dayRule(Alarm& alarm, struct tm& cur) {
    auto& item = alarm.item;
    alarm.pending = false;
    switch (item.repMode) {
        case REPEAT_MODE_EVERY_DAY:
            return atDayOf(alarm, cur);
        case REPEAT_MODE_WORKDAY:
            return findCalendarDay(alarm, cur, DayAnswer::WorkDay) ? atDayOf(alarm, cur) : 0;
        case REPEAT_MODE_HOLIDAY:
            return findCalendarDay(alarm, cur, DayAnswer::DayOff) ? atDayOf(alarm, cur) : 0;
        case REPEAT_MODE_WEEKEND:
            return findWeekday(cur, kWeekendMask) ? atDayOf(alarm, cur) : 0;
        case REPEAT_MODE_WEEKDAY:
            item.weekDayMask = normalisedMask(item.weekDayMask);
            return findWeekday(cur, item.weekDayMask) ? atDayOf(alarm, cur) : 0;
        default:
            return 0;
    }
}

// The day rules searched from cur for a fire time after now: cur counts when
// its time of day is still ahead, else the search goes on from the day after.
// 0 when there is none.
int64_t dayRuleAfter(Alarm& alarm, struct tm cur, int64_t now) {
    int64_t next = dayRule(alarm, cur);
    if (next > 0 && next <= now) {
        cur = localOf(next);
        stepDay(cur);
        next = dayRule(alarm, cur);
    }
    return next > now ? next : 0;
}

bool inRange(int value, int limit) { return value >= 0 && value < limit; }

// The first fire time + k x interval after now: a late firing does not shift
// the whole series.
int64_t nextOnCadence(Alarm& alarm, int64_t now) {
    auto& item = alarm.item;
    const int64_t interval = intervalOf(item);
    if (interval <= 0) return 0;
    const int64_t behind = now > item.timestamp ? now - item.timestamp : 0;
    const int64_t next = item.timestamp + (behind / interval + 1) * interval;
    item.onTime = localOf(next);
    return next;
}

// A month or year step may be refused by the C library (a year beyond its
// range); the bound only guarantees an end.
constexpr int kMaxCalendarSteps = 12 * 400;

}  // namespace

int64_t intervalOf(const AlarmTimerItem& item) {
    int64_t seconds = 0;
    if (item.hour > 0) seconds += 3600LL * item.hour;
    if (item.minute > 0) seconds += 60LL * item.minute;
    if (item.second > 0) seconds += item.second;
    return seconds;
}

bool weekDayMaskUsable(uint32_t mask) {
    return mask == 0 || (mask & 0x80u) != 0 || (mask & 0x7Fu) != 0;
}

void scheduleFirst(Alarm& alarm, int64_t now) {
    auto& item = alarm.item;
    const struct tm nowTm = localOf(now);
    auto orNow = [](int given, int current) { return given == -1 ? current : given; };

    struct tm& on = item.onTime;
    on = {};
    on.tm_hour = orNow(item.hour, nowTm.tm_hour);
    on.tm_min = orNow(item.minute, nowTm.tm_min);
    on.tm_sec = orNow(item.second, nowTm.tm_sec);
    const bool timeOfDayInRange =
        inRange(on.tm_hour, 24) && inRange(on.tm_min, 60) && inRange(on.tm_sec, 60);
    const int hour = on.tm_hour, minute = on.tm_min, second = on.tm_sec;

    switch (item.repMode) {
        case REPEAT_MODE_NONE:
            on.tm_year = orNow(item.year, nowTm.tm_year);
            on.tm_mon = orNow(item.month, nowTm.tm_mon);
            on.tm_mday = orNow(item.day, nowTm.tm_mday);
            break;
        case REPEAT_MODE_EVERY_MONTH_DAY:
            on.tm_year = nowTm.tm_year;
            on.tm_mon = nowTm.tm_mon;
            on.tm_mday = orNow(item.day, nowTm.tm_mday);
            item.year = -1;
            item.month = -1;
            break;
        case REPEAT_MODE_EVERY_YEAR_DAY:
            on.tm_year = nowTm.tm_year;
            on.tm_mon = orNow(item.month, nowTm.tm_mon);
            on.tm_mday = orNow(item.day, nowTm.tm_mday);
            item.year = -1;
            break;
        case REPEAT_MODE_MONTH_LAST_DAY:
            atLastDayOfMonth(on, nowTm);
            break;
        default:  // the day modes and EVERY_TIME start from today
            on.tm_year = nowTm.tm_year;
            on.tm_mon = nowTm.tm_mon;
            on.tm_mday = nowTm.tm_mday;
            break;
    }
    item.timestamp = convert(on);
    if (item.timestamp == static_cast<int64_t>(-1)) {
        // Arguments no calendar date can be made of (a year beyond the C
        // library's range): nothing to schedule, and onTime is left as it
        // was given, so no further arithmetic on it.
        item.timestamp = 0;
        return;
    }

    // A time of day given out of range (hour 25) keeps what the conversion
    // made of it; one in range is kept as asked even when this day's
    // conversion moved it (a time inside a daylight-saving gap).
    alarm.todHour = timeOfDayInRange ? hour : on.tm_hour;
    alarm.todMinute = timeOfDayInRange ? minute : on.tm_min;
    alarm.todSecond = timeOfDayInRange ? second : on.tm_sec;

    if (item.repMode == REPEAT_MODE_NONE) return;

    if (item.repMode == REPEAT_MODE_EVERY_TIME) {
        const int64_t interval = intervalOf(item);
        // Without an interval the alarm would be due again in the second it
        // just fired: it cannot be scheduled.
        item.timestamp = interval > 0 ? now + static_cast<int64_t>(interval) : 0;
        if (item.timestamp != 0) on = localOf(item.timestamp);
        return;
    }

    // Roll-forward: a candidate two or more seconds in the past moves on.
    struct tm cur = nowTm;
    if (now > item.timestamp + 1) {
        switch (item.repMode) {
            case REPEAT_MODE_EVERY_MONTH_DAY:
                item.timestamp = nextMonthDay(alarm);
                break;
            case REPEAT_MODE_EVERY_YEAR_DAY:
                item.timestamp = nextYearDay(alarm);
                break;
            case REPEAT_MODE_MONTH_LAST_DAY:
                item.timestamp = nextMonthLastDay(alarm);
                break;
            default:
                stepDay(cur);
                break;
        }
    }
    switch (item.repMode) {
        case REPEAT_MODE_EVERY_MONTH_DAY:
        case REPEAT_MODE_EVERY_YEAR_DAY:
        case REPEAT_MODE_MONTH_LAST_DAY:
            break;
        default:
            item.timestamp = dayRule(alarm, cur);
            break;
    }
}

int64_t nextFireTime(Alarm& alarm, int64_t now) {
    auto& item = alarm.item;
    int64_t next = 0;
    switch (item.repMode) {
        case REPEAT_MODE_EVERY_MONTH_DAY:
            next = nextMonthDay(alarm);
            break;
        case REPEAT_MODE_EVERY_YEAR_DAY:
            next = nextYearDay(alarm);
            break;
        case REPEAT_MODE_MONTH_LAST_DAY:
            next = nextMonthLastDay(alarm);
            break;
        case REPEAT_MODE_EVERY_TIME:
            next = nextOnCadence(alarm, now);
            break;
        default: {
            // The day searches start on the day after the firing.
            struct tm cur = localOf(item.timestamp);
            stepDay(cur);
            next = dayRule(alarm, cur);
            break;
        }
    }
    return next > now ? next : 0;
}

int64_t nextFireTimeAfter(Alarm& alarm, int64_t now) {
    auto& item = alarm.item;
    switch (item.repMode) {
        case REPEAT_MODE_EVERY_TIME:
            return nextOnCadence(alarm, now);
        case REPEAT_MODE_EVERY_MONTH_DAY:
        case REPEAT_MODE_EVERY_YEAR_DAY:
        case REPEAT_MODE_MONTH_LAST_DAY: {
            int64_t next = item.timestamp;
            for (int i = 0; i < kMaxCalendarSteps && next > 0 && next <= now; ++i) {
                next = item.repMode == REPEAT_MODE_EVERY_MONTH_DAY  ? nextMonthDay(alarm)
                       : item.repMode == REPEAT_MODE_EVERY_YEAR_DAY ? nextYearDay(alarm)
                                                                    : nextMonthLastDay(alarm);
            }
            return next > now ? next : 0;
        }
        default: {
            // The day rules, searched from today: today counts when its time
            // of day is still ahead, else the search goes on from tomorrow.
            return dayRuleAfter(alarm, localOf(now), now);
        }
    }
}

}  // namespace dlk::timer

namespace dlk::timer {

int64_t occurrenceFromNow(Alarm& alarm, int64_t now) {
    auto& item = alarm.item;
    auto& on = item.onTime;
    const struct tm nowTm = localOf(now);
    switch (item.repMode) {
        case REPEAT_MODE_EVERY_MONTH_DAY:
            on.tm_year = nowTm.tm_year;
            on.tm_mon = nowTm.tm_mon;
            break;
        case REPEAT_MODE_EVERY_YEAR_DAY:
            on.tm_year = nowTm.tm_year;
            break;
        case REPEAT_MODE_MONTH_LAST_DAY:
            atLastDayOfMonth(on, nowTm);
            break;
        default:
            return nextFireTimeAfter(alarm, now);
    }
    // This month's (this year's) candidate, or the next one after it.
    item.timestamp = convertAtTimeOfDay(alarm);
    if (item.timestamp <= 0) return 0;
    return nextFireTimeAfter(alarm, now);
}

}  // namespace dlk::timer

namespace dlk::timer {

int64_t resumePending(Alarm& alarm, int64_t now) {
    struct tm cur = localOf(now);
    const struct tm& from = alarm.pendingDay;
    if (from.tm_year > cur.tm_year || (from.tm_year == cur.tm_year && from.tm_yday > cur.tm_yday))
        cur = from;
    return dayRuleAfter(alarm, cur, now);
}

}  // namespace dlk::timer
