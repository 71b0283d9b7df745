// The MAC text of the upload form and the backup report.
#pragma once

#include <string>

namespace dlk::log {

inline constexpr const char* kNoMac = "00:00:00:00:00:00";

// The output of the command (through the host's GetShellExecResult) without
// its trailing newline and blanks; when that is empty, the interface's
// address as the kernel shows it (/sys/class/net/IFACE/address); when that
// is missing too, kNoMac.
std::string readMacText(const char* command, const char* iface);

}  // namespace dlk::log
