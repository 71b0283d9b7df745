// The command-line framework of dlkctl: options every command shares, the
// two kinds of failure a command reports, and a small argument parser.
//
// A command never prints its own fatal error: it throws UsageError (the
// command line is wrong, exit status 2) or Failure (the operation failed,
// exit status 1), and main prints the one-line reason to stderr.
#pragma once

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dlk::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// The command line is wrong: unknown option, malformed number, unknown module.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operation failed: no bus, a missing file, a refused send.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& what, int status = kExitFailure)
        : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Options shared by every command.
struct Common {
    bool color = false;    // escape sequences on stdout (a terminal, no --no-color, no NO_COLOR)
    bool json = false;     // one JSON object per line instead of text
    bool compact = false;  // listen, monitor: one line per message, text not pretty-printed
    FILE* out = stdout;    // where results go; the library's own console output never goes here
};

// Walks the arguments of one command. Options may come before, between and
// after positional arguments; "--" ends the options.
class Args {
public:
    Args(std::vector<std::string> args) : args_(std::move(args)) {}

    // True when the flag (e.g. "--json") is present; removes it.
    bool flag(std::string_view longName, std::string_view shortName = {});
    // The value of "--name VALUE" or "--name=VALUE"; removes both. A flag
    // given without a value is a UsageError.
    std::optional<std::string> value(std::string_view longName, std::string_view shortName = {});
    // What is left once every option was taken; anything that still looks
    // like an option is a UsageError, unless isWord accepts it (a level
    // change such as "-Debug" is a word, not an option).
    std::vector<std::string> positionals(const char* command,
                                         bool (*isWord)(std::string_view) = nullptr) const;

private:
    std::vector<std::string> args_;
};

// ANSI colour helpers: empty strings when colour is off.
struct Palette {
    bool on;
    const char* red() const { return on ? "\033[31;1m" : ""; }
    const char* yellow() const { return on ? "\033[33;1m" : ""; }
    const char* blue() const { return on ? "\033[34;1m" : ""; }
    const char* green() const { return on ? "\033[32;1m" : ""; }
    const char* dim() const { return on ? "\033[2m" : ""; }
    const char* bold() const { return on ? "\033[1m" : ""; }
    const char* reset() const { return on ? "\033[0m" : ""; }
};

// Where dlkctl's own warnings and failures go: standard error, or a
// duplicate of it once a session has sent the library's standard error (and
// that of the host helpers it runs) elsewhere. Never closed.
FILE* diag();
void setDiag(FILE* stream);

// "12:03:04.567" local time for seconds and microseconds since the epoch.
std::string clockText(long long seconds, long micros);
// The same for now.
std::string clockNow();

}  // namespace dlk::tools
