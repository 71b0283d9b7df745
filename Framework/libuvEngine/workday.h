// The work-day calendar kept from the controller's answers.
#pragma once

#include "dlk_bus.h"

namespace dlk::bus {

// Replaces the whole stored table as one unit (what a 0xF101 answer does):
// a reader on any thread sees either the old or the new table, never a mix.
// Also the seam through which tests of the calendar's users store a table.
void storeWorkDayTable(const WorkDayTable& table) noexcept;

}  // namespace dlk::bus
