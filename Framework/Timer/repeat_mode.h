// Names of the repeat modes.
#pragma once

#include <cstdint>

namespace dlk::timer {

// "NONE" ... "REPEAT_MODE_HOLIDAY" for 1-10 of the low 8 bits, else
// "Unknown Mode".
const char* repeatModeName(uint32_t mode);

// True for the ten defined modes (the whole 32-bit value counts).
bool isKnownMode(uint32_t mode);

}  // namespace dlk::timer
