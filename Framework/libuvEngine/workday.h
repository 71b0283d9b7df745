// The work-day calendar kept from the controller's answers, and the Wi-Fi
// flag kept from the status broadcast.
//
// The table is written by the receive path (loop thread, or the thread of
// DBusGetMessage under polled delivery) and read from any thread: it is
// replaced and read as one unit under a lock, so a reader sees either the
// old or the new table, never a mix.
#pragma once

#include <ctime>

#include "dlk_bus.h"

namespace dlk::bus {

// Replaces the whole stored table as one unit (what a 0xF101 answer does)
// and marks it synced (holidayDBSynced 1). Also the seam through which tests
// of the calendar's users store a table.
void storeWorkDayTable(const WorkDayTable& table) noexcept;

// Back to "no table" (year 0, not synced); start-up does this.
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

// Clock seam for tests: the "now" used for today and this year.
using NowFn = std::time_t (*)();
void setWorkDayClock(NowFn now) noexcept;

}  // namespace dlk::bus
