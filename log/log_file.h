// The process's log file "./procName_pid.log".
//
// Every function here runs with g_logFileLock held: DLK_InitLOG opens the
// file before the output thread exists, and from then on only the output
// thread writes, checks and restarts it.
//
// The file handle lives for the process on purpose, with no owner that a
// static destructor could close while the output thread still writes.
#pragma once

#include <string_view>

namespace dlk::log {

// Above this size (checked at every hundredth record) the file is emptied.
inline constexpr long kLogFileLimit = 0xFFFFF;

// Deletes the log files left in dir by earlier runs of procName: every
// "dir/procName_<digits>.log". Uses glob and unlink, never a shell, and
// matches procName literally (glob characters in it match only themselves).
void deleteEarlierLogs(const char* dir, const char* procName) noexcept;

// Opens (creates or empties) logPath as the log file; null on failure.
void openLogFile() noexcept;

// Size of the log file by its path, or -1 when stat fails.
long logFileSize() noexcept;

// Empties the full log file: flush, close, reopen with "w+". When the reopen
// fails, pLogFile becomes null and file output stays off until the next
// DLK_InitLOG. This is the one place the log file is emptied.
void restartLogFile() noexcept;

// Writes the line's bytes when the file is open; false when it is not.
bool writeLogLine(std::string_view line) noexcept;

void flushLogFile() noexcept;

}  // namespace dlk::log
