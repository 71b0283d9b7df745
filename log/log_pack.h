// The packing script of the log upload, run beside the module.
#pragma once

#include <string>

namespace dlk::log {

// Runs command through /bin/sh -c and waits for it (not for processes it
// leaves running). Its standard input is /dev/null and everything it writes
// (standard output and error) is read back by the library: nothing of it
// reaches the module's own standard streams, whose readers (a terminal, the
// journal, a pipe the module parses) expect the module's lines only. How it
// ended becomes one log line, with what it wrote (the first 512 bytes, line
// ends shown as " | "): LOG_Error when it could not start or did not exit
// with status 0, LOG_Debug when it succeeded and wrote something. Returns
// its exit status, -1 when it could not start, was killed, or its status
// could not be known.
int runLogPackCommand(const std::string& command, const std::string& shownName) noexcept;

}  // namespace dlk::log
