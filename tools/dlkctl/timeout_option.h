// The --timeout option of the commands that wait: seconds, a decimal
// fraction allowed, within a range that a script can mean.
#pragma once

#include <cstdint>
#include <string>

namespace dlk::tools {

// Seconds ("5", "0.5") in milliseconds: above 0 and at most 365 days. Throws
// UsageError saying which of the two the text is not.
std::uint64_t parseTimeout(const std::string& text);

// "5 s", "0.5 s": a time-out as the user gave it.
std::string secondsText(std::uint64_t ms);

}  // namespace dlk::tools
