/*
 * Takes options out of a command's argument list and supplies the diagnostic stream and clock
 * texts. flag() and value() erase what they match, and positionals() reads what is left and
 * rejects anything that still looks like an option. A command must therefore ask for all its
 * options before its positionals. A "--" ends the option search in all three.
 */
#include "tools/dlkctl/cli.h"

#include <sys/time.h>

#include <ctime>

namespace dlk::tools {

bool Args::flag(std::string_view longName, std::string_view shortName) {
    bool found = false;
    for (auto it = args_.begin(); it != args_.end();) {
        if (*it == "--") break;
        // Without the empty check, an option that has no short name would match an empty argument.
        if (*it == longName || (!shortName.empty() && *it == shortName)) {
            it = args_.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found;
}

// The last occurrence wins: "--n 1 --n=5" gives "5", and both are removed. The '=' test keeps
// "--nn" from matching "--n".
std::optional<std::string> Args::value(std::string_view longName, std::string_view shortName) {
    std::optional<std::string> result;
    for (auto it = args_.begin(); it != args_.end();) {
        if (*it == "--") break;
        const std::string& a = *it;
        if (a == longName || (!shortName.empty() && a == shortName)) {
            if (it + 1 == args_.end()) {
                throw UsageError("option " + a + " needs a value");
            }
            result = *(it + 1);
            it = args_.erase(it, it + 2);
        } else if (a.size() > longName.size() + 1 && a.compare(0, longName.size(), longName) == 0 &&
                   a[longName.size()] == '=') {
            result = a.substr(longName.size() + 1);
            it = args_.erase(it);
        } else {
            ++it;
        }
    }
    return result;
}

std::vector<std::string> Args::positionals(const char* command,
                                           bool (*isWord)(std::string_view)) const {
    std::vector<std::string> out;
    bool optionsEnded = false;
    for (const std::string& a : args_) {
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" and negative-looking numbers are never options here:
        // no positional of dlkctl starts with '-', so reject everything else.
        if (!optionsEnded && a.size() > 1 && a[0] == '-' && (isWord == nullptr || !isWord(a))) {
            throw UsageError(std::string("unknown option '") + a + "' for '" + command +
                             "' (see dlkctl " + command + " --help)");
        }
        out.push_back(a);
    }
    return out;
}

namespace {
// Null stands for stderr, so setDiag(nullptr) restores the default.
FILE* g_diag = nullptr;
}  // namespace

FILE* diag() { return g_diag != nullptr ? g_diag : stderr; }
void setDiag(FILE* stream) { g_diag = stream; }

std::string clockText(long long seconds, long micros) {
    // One local-time conversion per second: a busy bus shows thousands of
    // lines within the same second.
    thread_local long long cachedSecond = -1;
    thread_local std::tm tm{};
    if (seconds != cachedSecond) {
        std::time_t t = static_cast<std::time_t>(seconds);
        localtime_r(&t, &tm);
        cachedSecond = seconds;
    }
    char buf[32];
    // The division cuts instead of rounding: 45678 microseconds show as ".045".
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  micros / 1000);
    return buf;
}

std::string clockNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return clockText(tv.tv_sec, tv.tv_usec);
}

}  // namespace dlk::tools
