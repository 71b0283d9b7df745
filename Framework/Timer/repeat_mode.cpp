/*
 * Turns mode numbers into names by direct index, so the order of kNames must follow the mode
 * values.
 */
#include "Framework/Timer/repeat_mode.h"

namespace dlk::timer {
namespace {

constexpr const char* kNames[] = {
    "Unknown Mode",
    "NONE",
    "EVERY_DAY",
    "WORKDAY",
    "WEEKEND",
    "WEEKDAY",
    "EVERY_MONTH_DAY",
    "EVERY_YEAR_DAY",
    "EVERY_TIME",
    "REPEAT_MODE_MONTH_LAST_DAY",
    "REPEAT_MODE_HOLIDAY",
};

}  // namespace

const char* repeatModeName(uint32_t mode) {
    // 0x102 is named EVERY_DAY here, yet isKnownMode refuses it.
    const uint32_t low = mode & 0xFFu;
    return low <= 10 ? kNames[low] : kNames[0];
}

bool isKnownMode(uint32_t mode) { return mode >= 1 && mode <= 10; }

}  // namespace dlk::timer
