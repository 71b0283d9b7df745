/*
 * Converts a time-out typed in seconds to whole milliseconds, refusing bad text with UsageError,
 * and turns milliseconds back into readable seconds.
 */
#include "tools/dlkctl/timeout_option.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/dlkctl/cli.h"

namespace dlk::tools {

namespace {
constexpr double kMaxSeconds = 86400.0 * 365;
}  // namespace

std::uint64_t parseTimeout(const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // strtod alone would also take leading spaces, a sign, "inf" and "nan"; requiring a digit
    // first refuses these, and ".5" as well.
    const bool plain = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0;
    if (!plain || end == s || *end != '\0' || v <= 0) {
        throw UsageError("--timeout '" + text +
                         "' is not a number of seconds above 0 (e.g. 5 or 0.5)");
    }
    // Text too large for a double, such as 1e999, arrives here as infinity; the check must precede
    // llround, whose result would not fit.
    if (!std::isfinite(v) || v > kMaxSeconds) {
        throw UsageError(
            "--timeout '" + text +
            "' is out of range: the time-out is above 0 and at most 31536000 seconds (365 days)");
    }
    const auto ms = static_cast<std::uint64_t>(std::llround(v * 1000.0));
    // 0.0004 s rounds to 0 ms and becomes 1, so an accepted time-out never turns into zero.
    return ms == 0 ? 1 : ms;
}

std::string secondsText(std::uint64_t ms) {
    char buf[32];
    // Whole seconds stay in integers: 5000 gives "5 s", while 500 takes the other branch and gives
    // "0.5 s".
    if (ms % 1000 == 0) {
        std::snprintf(buf, sizeof buf, "%llu s", static_cast<unsigned long long>(ms / 1000));
    } else {
        std::snprintf(buf, sizeof buf, "%.3g s", static_cast<double>(ms) / 1000.0);
    }
    return buf;
}

}  // namespace dlk::tools
