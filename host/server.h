// Server addresses and the server mode.
//
// GetCurServerAddr answers from configuration: kind 4 (log upload) reads
// "Host.Server.LogUpload", every other kind "Host.Server.Default".
#pragma once

namespace dlk::host {

inline constexpr const char* kKeyServerLogUpload = "Host.Server.LogUpload";
inline constexpr const char* kKeyServerDefault = "Host.Server.Default";

int setServerMode(int mode);
int serverMode();
// Process-lifetime text or nullptr when the key is unset.
const char* serverAddr(int kind);
// One line on stderr: the tag, the mode and both addresses.
int dumpServerAddr(const char* tag);

}  // namespace dlk::host
