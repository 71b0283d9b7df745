// Log configuration: start-up from the device configuration and run-time
// changes from log-control messages.
#pragma once

#include "dlk_log.h"

namespace dlk::log {

// Prepares logging for this process (DLK_InitLOG): identity, a fresh log
// file after deleting earlier ones, the configuration keys, the UDP
// collector and the identity fields of the upload form.
void initLog(const char* tag, int enable) noexcept;

// Applies one log-control record (UpgradLogConfigure); null or an unknown
// type changes nothing.
void upgradeConfigure(const LogConfigMsg* msg) noexcept;

}  // namespace dlk::log
