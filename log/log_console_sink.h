// The console sink: standard output, coloured by level (log_line.h).
//
// - The console is the descriptor that standard output was when the log
//   service started (a duplicate taken by DLK_RunLogService), so a module
//   that closes stdout later never gets log lines in a file that happens to
//   reuse descriptor 1. Without a standard output at that moment the
//   console is off.
// - A record whose bPrinted is set is not written here. Whatever the module
//   itself left in its stdout stream is flushed first when that does not
//   wait (its lock free, the console ready), so its lines and the log's keep
//   their order; the stream's lock is never held across a write that waits.
// - The bytes go out at most PIPE_BUF at a time, each once poll says the
//   console takes them; the descriptor is never made non-blocking (it shares
//   its open file with the module's stdout). Until an ending is asked the
//   sink waits as long as the console takes; once asked (exit, SIGTERM, a
//   lost bus) it waits until the exit budget's deadline, and what is still
//   unwritten then is dropped and counted (ETIMEDOUT).
// - Write errors (a console pipe without reader) are counted, never raised:
//   SIGPIPE is blocked on the output thread.
// - How lines look depends on what the console is (styleConsole): coloured
//   by level on a terminal (Global.Log.Color "auto", the default) or always
//   ("always"), plain otherwise or when NO_COLOR is set under "auto", and
//   for the systemd journal (JOURNAL_STREAM names the console's device and
//   inode) plain with the line's syslog priority before every line
//   (journalPrefix), whatever Global.Log.Color says, so the journal can
//   filter by priority.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/log_sink.h"

namespace dlk::log {

// Takes the duplicate of standard output that the console sink writes to;
// called by DLK_RunLogService before the output thread starts (once).
void takeConsole() noexcept;

// Global.Log.Color.
enum class ColourMode { kAuto, kAlways, kNever };
void setColourMode(ColourMode mode) noexcept;

// Decides how console lines look from the colour mode, NO_COLOR (as
// DLK_InitLOG read it) and what the console is: called when the console is
// taken and again by DLK_InitLOG, a later call applying from the next batch.
// Before the console is taken (a sink used on its own) lines are coloured
// unless NO_COLOR said otherwise.
void styleConsole() noexcept;

class ConsoleSink final : public Sink {
public:
    ConsoleSink();
    void write(const SinkBatch& batch) noexcept override;

private:
    // Appends the console form of one record's line.
    void append(std::string_view line, int level);

    std::string bytes_;
    bool atLineStart_ = true;        // the next console byte begins a line
    std::vector<std::size_t> ends_;  // where each console line ends in bytes_
};

}  // namespace dlk::log
