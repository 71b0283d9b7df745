// Texts handed out by the host live for the whole process: the library keeps
// pointers to them (CfgGetStringValue, GetCurServerAddr, the skin items)
// without ever releasing them, across configuration reloads too.
#pragma once

#include <string_view>

namespace dlk::host {

// A process-lifetime copy of text; equal texts share one copy. Thread-safe.
const char* intern(std::string_view text);

}  // namespace dlk::host
