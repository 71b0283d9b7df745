#include "Framework/Network/idle_bound.h"

#include <uv.h>

namespace dlk::net {

namespace {
constexpr long kOneYear = 365L * 24 * 3600;
}

std::uint64_t monotonicMs() noexcept { return uv_hrtime() / 1000000ULL; }

IdleBound::IdleBound(long boundSeconds) noexcept
    : boundMs_(static_cast<std::uint64_t>(boundSeconds > 0 ? boundSeconds : 1) * 1000ULL),
      lastMs_(monotonicMs()) {}

bool IdleBound::stillMoving(curl_off_t dlnow, curl_off_t ulnow) noexcept {
    const std::uint64_t now = monotonicMs();
    const curl_off_t moved = dlnow + ulnow;
    if (moved != moved_) {
        moved_ = moved;
        lastMs_ = now;
        return true;
    }
    return now - lastMs_ < boundMs_;
}

void IdleBound::lookEverySecond(CURL* easy) noexcept {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kOneYear);
}

}  // namespace dlk::net
