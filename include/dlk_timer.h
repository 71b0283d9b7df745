/*
 * dlk_timer.h - calendar alarms looked at every 200 ms on the module's loop.
 *
 * Contract for the whole family:
 *  - AlarmTimerInit starts the service on a libuv loop; the tick and every
 *    alarm callback run on that loop's thread. AlarmTimerInit and
 *    AlarmTimerCleanup belong to that thread and must not overlap any other
 *    call of this family.
 *  - AlarmTimerAdd and AlarmTimerRemove may be called from any thread.
 *  - AlarmTimerAdd returns the new timer id (ids count 1, 2, 3 ... from the
 *    last AlarmTimerInit) or -1; the cause goes to *pErrno when pErrno is not
 *    NULL: 0 success, -1 bad argument or a time that cannot be scheduled,
 *    -20 no memory. AlarmTimerRemove returns the id or -2 (unknown id).
 *  - Callbacks run without the alarm table locked: a callback may call
 *    AlarmTimerAdd and AlarmTimerRemove (its own alarm included) and
 *    AlarmTimerCleanup. An alarm added for a second already due fires in the
 *    same tick, after those due before it; one removed before its turn does
 *    not fire. After AlarmTimerRemove returns, the removed alarm's callback
 *    is never called again; called on another thread while that callback
 *    runs, AlarmTimerRemove waits until it has returned (so a callback must
 *    not wait for a thread that removes its alarm).
 *  - Due alarms fire in fire order (time, then priority, then order of
 *    adding) in slices of at most about 5 ms of work per loop turn; a burst
 *    goes on in the next loop turn, not at the next tick. Lateness is judged
 *    from the tick that found an alarm due, so a long burst makes no alarm
 *    late, and every callback of a burst gets that tick's time.
 *  - pUserData is handed back unchanged and never freed by the library.
 *  - Date arguments follow the C library's broken-down time (year - 1900,
 *    month 0-11, day 1-31, hour 0-23, minute and second 0-59); -1 stands for
 *    the current value. Times are local (TZ); a time of day that occurs twice
 *    at the autumn change is its first occurrence. Fire times are 64-bit
 *    seconds since the epoch on every target (2100 is a valid date).
 *  - A due alarm fires when the tick comes up to 10 s late. Later than that
 *    a one-shot alarm is deleted without a callback, and a repeating one
 *    moves on to its next occurrence after the clock (a clock step forward,
 *    a suspend); EVERY_TIME alarms keep their cadence (first fire time +
 *    k x interval).
 *  - Steps of the wall clock are seen at each tick against CLOCK_BOOTTIME
 *    (which runs on through a suspend and is never set): a step of 3 s or
 *    more is logged once as a warning "Clock stepped by N s". After a step
 *    back every alarm is judged again from the new time: one-shot alarms
 *    stay where they are, repeating alarms move to their next occurrence
 *    after the new time (an EVERY_TIME alarm is as far ahead as before the
 *    step), so none is silent for the length of the step and no missed
 *    occurrence fires afterwards.
 */
#ifndef DLK_TIMER_H
#define DLK_TIMER_H

#include <stdint.h>
#include <time.h>

#include "dlk_export.h"

DLK_BEGIN_DECLS

/* libuv's loop type, declared here so that this header needs no libuv header
 * (the same typedef as libuv's; C11 and C++ both accept the repetition). */
typedef struct uv_loop_s uv_loop_t;

/* How an alarm repeats; a plain 32-bit value, not a bit set. A caller may
 * pass any 32-bit value (AlarmTimerAdd refuses the unknown ones); in C++ the
 * fixed underlying type makes each such value a valid RepeatMode, with the
 * same size and passing as the C enumeration. */
#ifdef __cplusplus
#define DLK_REPEAT_MODE_BASE_ : uint32_t
#else
#define DLK_REPEAT_MODE_BASE_
#endif
typedef enum DLK_REPEAT_MODE_BASE_ {
    REPEAT_MODE_NONE = 1,            /* once, then the alarm is deleted */
    REPEAT_MODE_EVERY_DAY = 2,       /* every day at the time of day */
    REPEAT_MODE_WORKDAY = 3,         /* days the work-day table marks as work days */
    REPEAT_MODE_WEEKEND = 4,         /* Saturdays and Sundays */
    REPEAT_MODE_WEEKDAY = 5,         /* the weekdays set in weekDayMask */
    REPEAT_MODE_EVERY_MONTH_DAY = 6, /* the given day of every month */
    REPEAT_MODE_EVERY_YEAR_DAY = 7,  /* the given month and day of every year */
    REPEAT_MODE_EVERY_TIME = 8,      /* every hour:minute:second, from the call on */
    REPEAT_MODE_MONTH_LAST_DAY = 9,  /* the last day of every month */
    REPEAT_MODE_HOLIDAY = 10         /* days the work-day table marks as days off */
} RepeatMode;
#undef DLK_REPEAT_MODE_BASE_

/* Alarm callback: (timer id, the time of the tick that found the alarm due,
 * in seconds since the epoch, pUserData). Runs on the loop thread, without
 * the table locked. */
typedef void (*OnTimerCb)(uint32_t timerId, int64_t fireTime, void* pUserData);

/* One alarm as the table keeps it. Module code never receives one; the
 * layout is given for reference and debugging. */
typedef struct {
    void* pUserData;
    OnTimerCb pOnTimerCb;
    uint32_t timerId;
    int second; /* the requested fields as given; -1: not given */
    int minute;
    int hour;
    int day;
    int month;
    int year;
    uint32_t weekDayMask; /* bit n: weekday n (0 Sunday ... 6 Saturday) */
    RepeatMode repMode;
    struct tm onTime;  /* local date and time of the next firing */
    int64_t timestamp; /* the next firing in seconds since the epoch; 0: none could be scheduled */
    int priority;      /* within one second the higher value fires first */
    void* pLink;       /* table membership, internal */
} AlarmTimerItem;

/* Starts (or restarts) the 200 ms tick on loop. Called again with another
 * loop, the tick moves to that loop (the old loop must not be running on
 * another thread at that moment). Returns 0 or a negative libuv code. */
DLK_API int AlarmTimerInit(uv_loop_t* loop) DLK_NOEXCEPT;
/* Restarts the service: the tick restarts and ids count from 1 again; the
 * alarms in the table stay. */
DLK_API void AlarmTimerCleanup(void) DLK_NOEXCEPT;
/* Adds an alarm; a mode other than the ten above is refused. weekDayMask counts only for
 * REPEAT_MODE_WEEKDAY (0 or bit 7 set: Sundays only; no day in bits 0-6 otherwise: refused). For
 * REPEAT_MODE_EVERY_TIME hour, minute and second form the interval (values
 * <= 0 count as 0; an interval of 0 is refused). */
DLK_API int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second,
                          uint32_t weekDayMask, RepeatMode repMode, OnTimerCb pOnTimerCb,
                          int priority, void* pUserData, int* pErrno) DLK_NOEXCEPT;
/* Removes an alarm: its id, or -2 when no alarm has that id. */
DLK_API int AlarmTimerRemove(uint32_t timerId) DLK_NOEXCEPT;
/* The name of a mode ("NONE" ... "REPEAT_MODE_HOLIDAY", "Unknown Mode");
 * only the low 8 bits of mode count. A static string. */
DLK_API const char* DumpTimerRepeatModeString(uint32_t mode) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_TIMER_H */
