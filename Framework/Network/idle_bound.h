// The idle bound of web-service requests and uploads: a transfer fails once
// no byte has moved, in either direction, for the bound's whole length.
//
// The bound is timed from the last byte (the progress hook sees every
// change of the byte counts), not judged as a speed: a server that sends a
// byte every few seconds is slow, not silent. libcurl calls the progress
// hook whenever it looks at a transfer; a low-speed limit of 1 byte per
// second over a year is set beside the bound only so that libcurl looks at
// every transfer once a second even while nothing moves (that limit itself
// never ends a transfer).
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace dlk::net {

class IdleBound {
public:
    // Starts timing now; bound in seconds (at least 1).
    explicit IdleBound(long boundSeconds) noexcept;
    // The progress hook's counts: false once nothing has moved for the
    // bound (the hook then ends the transfer).
    bool stillMoving(curl_off_t dlnow, curl_off_t ulnow) noexcept;
    long seconds() const noexcept { return boundMs_ / 1000; }
    // Sets the options that make libcurl call the progress hook once a
    // second (see above).
    static void lookEverySecond(CURL* easy) noexcept;

private:
    std::uint64_t boundMs_;
    std::uint64_t lastMs_;
    curl_off_t moved_ = 0;
};

// Milliseconds of the monotonic clock.
std::uint64_t monotonicMs() noexcept;

}  // namespace dlk::net
