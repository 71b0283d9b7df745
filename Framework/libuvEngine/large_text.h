// Large texts under callback delivery: handed to the handlers from a buffer
// of the library's own once libdbus has released their message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dlk_bus.h"

namespace dlk::bus {

// Texts from this length on take the buffer; shorter ones are handed over
// from the message itself.
inline constexpr std::size_t kLargeTextBytes = 128 * 1024;
// The buffer is released this long after the last large text.
inline constexpr std::uint64_t kLargeTextKeepMs = 1000;

// Opened by the loop's dispatch: while it lasts, the filter may defer.
class DeferralWindow {
public:
    DeferralWindow() noexcept;
    ~DeferralWindow();
    DeferralWindow(const DeferralWindow&) = delete;
    DeferralWindow& operator=(const DeferralWindow&) = delete;

private:
    bool saved_;
};

// Filter, loop thread: copies a large text of rec (callback delivery) into
// the buffer and keeps the record for deliverDeferred. false (hand it over
// at once) for a short text, outside a window, while a deferred text is
// being handled, or when the buffer cannot be mapped.
bool deferLargeText(const BusMessage& rec, bool isApi) noexcept;
// After each dispatched message: runs the handlers of the deferred one.
void deliverDeferred() noexcept;
// Bytes the buffer maps now (0 once released); any thread.
std::size_t largeTextBufferBytes() noexcept;

}  // namespace dlk::bus
