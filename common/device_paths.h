// Fixed device paths of the library, in one place.
//
// When the environment variable DLK_ROOT is set, every path is taken
// relative to that directory (DLK_ROOT="/tmp/x" turns "/tmp/dl" into
// "/tmp/x/tmp/dl"), so tests and workstations run against a private tree.
// Unset or empty, the paths are exactly the device's.
#pragma once

#include <string>

namespace dlk::paths {

inline constexpr const char* kKeyEventDevice = "/dev/input/event2";
inline constexpr const char* kDebugFlagFile = "/mnt/UDISK/debug.dbg";
inline constexpr const char* kTmpDir = "/tmp/";
inline constexpr const char* kDownloadTmpDir = "/tmp/dl";
inline constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kLogPackScript = "/usr/sbin/backuplocalfiles.sh";
inline constexpr const char* kLogArchiveTmp = "/tmp/backuplog.tar.gz";
inline constexpr const char* kLogArchiveNand = "/mnt/UDISK/backuplog_nand.tar.gz";
inline constexpr const char* kConfigFile = "/etc/dlk/config.json";
// Per interface: kNetClassDir + IFACE + "/address" holds its MAC text.
inline constexpr const char* kNetClassDir = "/sys/class/net/";

// The path as this process must use it: DLK_ROOT + fixed, or fixed.
std::string resolve(const char* fixed);

}  // namespace dlk::paths
