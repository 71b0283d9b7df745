/*
 * Turns a queued record into the text that is written out. buildLine makes the plain line, taking
 * its local time from a cache the caller passes in; appendConsole then adds that line to an output
 * buffer, coloured by level unless colours are switched off. journalPrefix works from the level
 * alone. The cache has no lock, so threads must not share one unguarded, while the colour switch
 * is atomic.
 */
#include "log/log_line.h"

#include <atomic>
#include <cstdio>

#include "dlk_log.h"
#include "log/log_level.h"

namespace dlk::log {

const std::tm& LocalTimeCache::at(std::time_t seconds) noexcept {
    // Without valid_, a first request for second 0 would match the initial seconds_ and return the
    // unfilled tm_.
    if (!valid_ || seconds != seconds_) {
        std::tm converted{};
        // A failed conversion is remembered too, as an all-zero time that prints as 1900-01-00
        // 00:00:00.
        if (localtime_r(&seconds, &converted) == nullptr) converted = std::tm{};
        tm_ = converted;
        seconds_ = seconds;
        valid_ = true;
    }
    return tm_;
}

namespace {

// Writes value in exactly `width` decimal digits (value < 10^width, >= 0).
char* putDigits(char* p, unsigned value, int width) {
    // Filled from the right, so 7 in width 3 gives "007"; a value too large would silently lose
    // its leading digits.
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

bool fitsDigits(long value, long limit) { return value >= 0 && value < limit; }

}  // namespace

void buildLine(std::string& line, const LogItem& item, LocalTimeCache& clock) {
    line.clear();
    if (item.bTagged == 0) {
        line.append(item.pText, item.textLen);
        return;
    }
    const std::tm& t = clock.at(item.tv.tv_sec);
    long year = static_cast<long>(t.tm_year) + 1900;
    long millis = static_cast<long>(item.tv.tv_usec) / 1000;
    const char* letter = levelLetter(static_cast<std::uint32_t>(item.level));
    char stamp[96];
    std::size_t n;
    // putDigits cannot show a sign or extra digits, so a year such as 10000 takes the snprintf
    // branch, which widens the field instead.
    if (fitsDigits(year, 10000) && fitsDigits(millis, 1000)) {
        char* p = stamp;
        *p++ = '[';
        p = putDigits(p, static_cast<unsigned>(year), 4);
        *p++ = '-';
        p = putDigits(p, static_cast<unsigned>(t.tm_mon + 1), 2);
        *p++ = '-';
        p = putDigits(p, static_cast<unsigned>(t.tm_mday), 2);
        *p++ = ' ';
        p = putDigits(p, static_cast<unsigned>(t.tm_hour), 2);
        *p++ = ':';
        p = putDigits(p, static_cast<unsigned>(t.tm_min), 2);
        *p++ = ':';
        p = putDigits(p, static_cast<unsigned>(t.tm_sec), 2);
        *p++ = '.';
        p = putDigits(p, static_cast<unsigned>(millis), 3);
        *p++ = ']';
        *p++ = ' ';
        *p++ = '[';
        *p++ = letter[0];
        *p++ = ']';
        *p++ = ' ';
        n = static_cast<std::size_t>(p - stamp);
    } else {
        int w =
            std::snprintf(stamp, sizeof stamp, "[%04ld-%02d-%02d %02d:%02d:%02d.%03ld] [%s] ", year,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis, letter);
        n = w > 0 ? static_cast<std::size_t>(w) : 0;
        // snprintf returns the length it needed, not what it stored, so a cut stamp counts as 95
        // bytes, leaving out the terminator.
        if (n >= sizeof stamp) n = sizeof stamp - 1;
    }
    line.reserve(n + item.textLen);
    line.append(stamp, n);
    line.append(item.pText, item.textLen);
}

namespace {
constinit std::atomic<bool> g_colours{true};
}  // namespace

void setConsoleColours(bool on) noexcept { g_colours.store(on, std::memory_order_relaxed); }

bool consoleColoursAllowed() noexcept { return g_colours.load(std::memory_order_relaxed); }

std::string_view journalPrefix(int level) noexcept {
    const auto bits = static_cast<std::uint32_t>(level);
    // Tested from most to least severe: a level with both fatal and info bits returns "<2>".
    if ((bits & LOG_Fatal) != 0) return "<2>";
    if ((bits & LOG_Error) != 0) return "<3>";
    if ((bits & (LOG_Warn | LOG_Unknown)) != 0) return "<4>";
    if ((bits & (LOG_Info | LOG_Step)) != 0) return "<6>";
    return "<7>";
}

void appendColoured(std::string& out, std::string_view line, int level) {
    const std::string_view colour = levelColour(static_cast<std::uint32_t>(level));
    if (colour.empty()) {
        out.append(line);
        return;
    }
    // The newline is held back so that the colour is reset before the line ends.
    bool endsWithNewline = !line.empty() && line.back() == '\n';
    std::string_view body = endsWithNewline ? line.substr(0, line.size() - 1) : line;
    out.append(colour);
    out.append(body);
    out.append(kColourReset);
    out.push_back(endsWithNewline ? '\n' : '\0');
}

void appendConsole(std::string& out, std::string_view line, int level) {
    if (g_colours.load(std::memory_order_relaxed)) {
        appendColoured(out, line, level);
    } else {
        out.append(line);
    }
}

}  // namespace dlk::log
