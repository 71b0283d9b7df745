// The device paths every transfer request uses (the temporary directory,
// the download folder, the CA bundle), resolved once per thread and again
// only when DLK_ROOT changes, instead of on every request.
#pragma once

#include <string>

namespace dlk::net {

// paths::resolve(fixed), kept: fixed is one of the constants of
// common/device_paths.h. Valid until the next call on this thread.
// Throws std::bad_alloc.
const std::string& requestPath(const char* fixed);

}  // namespace dlk::net
