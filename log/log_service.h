// Start of the log service's threads.
#pragma once

namespace dlk::log {

// Starts the output thread, then the backup worker; the result is that of
// starting the backup worker (0 on success, else the thread library's error
// number). A second call starts nothing and returns 0.
int runLogService() noexcept;

}  // namespace dlk::log
