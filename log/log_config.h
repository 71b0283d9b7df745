// Log configuration: start-up from the device configuration and run-time
// changes from log-control messages.
#pragma once

#include "dlk_log.h"

namespace dlk::log {

// Prepares logging for this process (DLK_InitLOG): identity, a fresh log
// file after deleting earlier ones, the configuration keys, the UDP
// collector and the identity fields of the upload form.
void initLog(const char* tag, int enable) noexcept;

// The host's chip id and serial (GetCpuChipId, GetCpuSerial) are asked when
// first needed after initLog, not by it: on many boards they come from
// files such as /proc/cpuinfo whose reading is a large part of a module's
// start-up, and no log line needs them. The first upload and the first
// backup report call this before they read g_LogProcessInfo.pCpuId and
// pCpuSerial or the form's "CPUID" and "SerialNumber"; any thread may.
void readHostIdentity() noexcept;

// Applies one log-control record (UpgradLogConfigure); null or an unknown
// type changes nothing.
void upgradeConfigure(const LogConfigMsg* msg) noexcept;

}  // namespace dlk::log
