// The server mode of the device: from configuration, with the local
// controller service and the publish mode as fallbacks.
#pragma once

namespace dlk::bus {

inline constexpr int kPublishMode = 2;

// Start-up step 12: the mode to hand to SetCurrentServerMode.
int settleServerMode() noexcept;

// The mode from the local service on 127.0.0.1:1705; *pErr 0, -2, -1013.
int getServerModeFromCC(int defaultMode, int* pErr) noexcept;

namespace testing {
// The pause after a failed read of "Global.ServerMode" (1 s on the device),
// so that tests of the fallback chain need not sleep five seconds.
void setRetryPauseMicroseconds(unsigned us) noexcept;
}  // namespace testing

}  // namespace dlk::bus
