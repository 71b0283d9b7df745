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
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dlk::log {

// Above this size (checked at every hundredth record) the file is restarted.
inline constexpr long kLogFileLimit = 0xFFFFF;

// Tidies what earlier runs of procName left in dir before this run opens
// its file. A run's log "procName_<pid>.log" carries an exclusive flock for
// as long as the run lives, so a file whose lock can be taken (and whose
// pid runs no other instance of the executable) belongs to an ended run.
// With keepPrevious the newest such log is kept as the executable's
// previous log "procName_previous.log" (replacing an older one; when that
// log holds no line yet, its ".1" generation is kept instead); every other
// file of an ended run goes: its log, its generations
// "procName_<pid>.log.<n>" and the archives "<pid>_procName_<n>.log.gz".
// Without keepPrevious the previous log goes too. Uses readdir and unlink,
// never a shell, and matches procName literally.
void removeLeftovers(const char* dir, const char* procName, bool keepPrevious = true) noexcept;

// The previous log's name for procName.
std::string previousLogName(const char* procName);

// True when pid is a running process of the executable procName (this
// process included). A process whose identity cannot be read counts as one.
bool runsSameExecutable(int pid, const char* procName) noexcept;

// Opens the directory of DLK_InitLOG and in it (creates or empties) the log
// file; pLogFile stays null on failure.
void openLogFile() noexcept;

// Size of the open log file (fstat), or -1 when no file is open.
long logFileSize() noexcept;

// Restarts the full log file. With mail delivery configured it is moved
// aside for the backup worker; otherwise, while previous generations are
// kept (Global.Log.KeepPrevious, the default), it is renamed to
// "<name>.1" (replacing an older one) and a fresh file is opened, so a
// reader that follows the name goes on with the new file and loses
// nothing; with KeepPrevious false it is emptied in place. A failure is
// reported with one LOG_Error line and retried by retryLogFile on the next
// batch.
void restartLogFile() noexcept;

// Whether the full file is kept as "<name>.1" (set by DLK_InitLOG).
void setKeepPrevious(bool keep) noexcept;

// Reopens the log file after a failed restart; does nothing otherwise.
void retryLogFile() noexcept;

// Writes the bytes when the file is open; false when it is not. A write
// error (a full disk) loses these bytes for the file only.
bool writeLogBytes(const char* data, std::size_t size) noexcept;
inline bool writeLogLine(std::string_view line) noexcept {
    return writeLogBytes(line.data(), line.size());
}

// Writes whole lines: `ends` are the offsets in text just past each line,
// ascending, the last one text.size(). A write that stops short (a full
// disk) never leaves part of a line behind: the file is cut back to its
// last complete line. The count of lines written; those not written are
// added to the count of lines not written, and once a write succeeds again
// the line "N log lines not written: no space" (or the error met) comes
// first in the file.
std::size_t writeLogLines(std::string_view text, std::span<const std::size_t> ends) noexcept;

// Lines not written and not yet told in the file.
std::uint64_t linesNotWritten() noexcept;
// Adds lines that could not reach the file by other means (no file open).
void countLinesNotWritten(std::uint64_t lines, int err) noexcept;
// True while a restart's fresh file waits to be made (retryLogFile).
bool logFileReopenPending() noexcept;

// Kept for callers that wrote through the stream; the bytes are written
// unbuffered, so this only flushes what such a caller left.
void flushLogFile() noexcept;

}  // namespace dlk::log
