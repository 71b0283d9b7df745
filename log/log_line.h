// The text of a written line: the tagged line format and the console form.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "log/log_queue.h"

namespace dlk::log {

// Local broken-down time of a second, remembered for the last second asked:
// records of one second share one conversion. A time-zone rule changes the
// offset only on a whole second, so the remembered result is exact.
class LocalTimeCache {
public:
    const std::tm& at(std::time_t seconds) noexcept;

private:
    std::time_t seconds_ = 0;
    bool valid_ = false;
    std::tm tm_{};
};

// Replaces line with the record's line: for a tagged record
// "[YYYY-MM-DD hh:mm:ss.mmm] [L] text", for an untagged one the text alone.
// No newline is added; a line ends with the newline its text carries.
void buildLine(std::string& line, const LogItem& item, LocalTimeCache& clock);

// Appends the console form of line to out. A coloured line is the colour
// sequence, the line without its final newline, the reset sequence, then
// that newline; a line without one (an empty line too) is followed by the
// reset sequence and one zero byte. Plain levels get the line unchanged.
// With colours off (NO_COLOR in the environment) every level is plain.
void appendConsole(std::string& out, std::string_view line, int level);
// The same, coloured whatever NO_COLOR said.
void appendColoured(std::string& out, std::string_view line, int level);

// Colours of the console: on at load; DLK_InitLOG turns them off when the
// environment has a non-empty NO_COLOR.
void setConsoleColours(bool on) noexcept;
bool consoleColoursAllowed() noexcept;

// The syslog priority a line of this level carries for the systemd journal
// ("<2>" ... "<7>"), by ordered tests as the colours are: fatal "<2>"
// (critical), error "<3>", warning and unknown "<4>", info and step "<6>",
// every other level (debug, test, call, devp, none) "<7>"; a combined level
// takes its most severe bit.
std::string_view journalPrefix(int level) noexcept;

}  // namespace dlk::log
