// URLs as they may appear in log lines: a password in the user part is
// replaced by "***". Everything else is kept as it stands.
#pragma once

#include <string>

namespace dlk::net {

std::string loggableUrl(const char* url);

}  // namespace dlk::net
