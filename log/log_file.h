// The process's log file "./procName_pid.log".
//
// Every function here runs with g_logFileLock held: DLK_InitLOG opens the
// file before the output thread exists, and from then on only the output
// thread writes, checks and restarts it.
//
// The file is named relative to the working directory of DLK_InitLOG; that
// directory is kept open, so a module that changes its working directory
// later still checks, restarts and reopens the same file.
//
// The file handle lives for the process on purpose, with no owner that a
// static destructor could close while the output thread still writes.
#pragma once

#include <cstddef>
#include <string_view>

namespace dlk::log {

// Above this size (checked at every hundredth record) the file is restarted.
inline constexpr long kLogFileLimit = 0xFFFFF;

// Removes what earlier runs of procName left in dir and no running process
// of the same executable still uses: "procName_<pid>.log", the full files
// moved aside "procName_<pid>.log.<n>" and the archives
// "<pid>_procName_<n>.log.gz". Uses glob and unlink, never a shell, and
// matches procName literally (glob characters in it match only themselves).
void removeLeftovers(const char* dir, const char* procName) noexcept;

// True when pid is a running process of the executable procName (this
// process included). A process whose identity cannot be read counts as one.
bool runsSameExecutable(int pid, const char* procName) noexcept;

// Opens the directory of DLK_InitLOG and in it (creates or empties) the log
// file; pLogFile stays null on failure.
void openLogFile() noexcept;

// Size of the open log file (fstat), or -1 when no file is open.
long logFileSize() noexcept;

// Restarts the full log file. Without backup delivery the open file is
// emptied in place (a reader following it sees the truncation and goes on);
// with mail delivery configured it is moved aside for the backup worker and
// a fresh file is opened. A failure is reported with one LOG_Error line and
// retried by retryLogFile on the next batch.
void restartLogFile() noexcept;

// Reopens the log file after a failed restart; does nothing otherwise.
void retryLogFile() noexcept;

// Writes the bytes when the file is open; false when it is not. A write
// error (a full disk) loses these bytes for the file only.
bool writeLogBytes(const char* data, std::size_t size) noexcept;
inline bool writeLogLine(std::string_view line) noexcept {
    return writeLogBytes(line.data(), line.size());
}

// Kept for callers that wrote through the stream; the bytes are written
// unbuffered, so this only flushes what such a caller left.
void flushLogFile() noexcept;

}  // namespace dlk::log
