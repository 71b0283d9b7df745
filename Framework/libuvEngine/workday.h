// The work-day calendar kept from the controller's answers, and the Wi-Fi
// flag kept from the status broadcast.
//
// The calendar holds the tables of this year and the next (and one more
// for a year a caller asked about), and the years the controller answered
// it holds no table for: an answer whose year is the negated full year
// (-2028) says so. From 1 December a module holding this year's table asks
// for the next year's ahead; a year a judgement of the alarm scheduler
// needs is asked for at once and, while no answer comes, again every hour.
//
// The tables are written by the receive path (loop thread, or the thread of
// DBusGetMessage under polled delivery) and read from any thread: it is
// replaced and read as one unit under a lock, so a reader sees either the
// old or the new table, never a mix.
#pragma once

#include <cstdint>
#include <ctime>

#include "dlk_bus.h"

namespace dlk::bus {

// Stores a table as one unit (what a 0xF101 answer does) beside the tables
// of other years, replacing the one of its year, and marks the calendar
// synced; a table whose year is negative records that the controller holds
// none for that year. Also the seam through which tests of the calendar's
// users store a table.
void storeWorkDayTable(const WorkDayTable& table) noexcept;

// Back to "no table" (no table, nothing wanted, not synced); start-up does
// this.
void clearWorkDayTable() noexcept;

int currentIsWorkDay(int year, int day) noexcept;
int isHolidayDbSynced() noexcept;

// Asks the controller for the table of `year` (years since 1900, <= 0 for
// this year); years before 2018 are never asked for (0).
int reqWorkDayInfo(int year) noexcept;

// Bus handlers: the controller's answer (text of structure type 8) and the
// Wi-Fi status broadcast (structure type 13).
void onWorkDayAnswer(const char* pMsg) noexcept;
void onWifiStatus(const char* pMsg) noexcept;

// The alarm scheduler's question: is (tm_year, tm_yday) a work day. Pending:
// no table for that year yet (it is wanted: asked for at the next
// workDayTick); NoTable: the controller answered it holds none (or the day
// or year cannot be in a table). Never logs.
enum class DayAnswer { DayOff = 0, WorkDay = 1, Pending, NoTable };
DayAnswer judgeDay(int tmYear, int tmYday) noexcept;

// Counts every stored table and every "none" answer: a change tells the
// scheduler to judge its pending alarms again.
std::uint64_t workDayGeneration() noexcept;

// The controller module has (re)joined the bus: every wanted year is asked
// for again at the next workDayTick, without waiting out the hour since the
// last request (a module started before the controller would otherwise wait
// up to an hour for its work-day alarms).
void onControllerJoined() noexcept;

// Called by the alarm tick: sends the requests that are due (a wanted year
// not asked yet, or asked an hour ago or more on the boot clock; from
// 1 December the next year's table). wallNow is seconds since the epoch.
void workDayTick(std::int64_t wallNow, std::int64_t bootSeconds) noexcept;

// Clock seam for tests: the "now" used for today and this year.
using NowFn = std::time_t (*)();
void setWorkDayClock(NowFn now) noexcept;

}  // namespace dlk::bus
