// dlkctl: the module developer's tool for a dlk device. One command per
// invocation; see dlkctl --help.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/dlkctl/commands.h"

#ifndef DLKCTL_VERSION
#define DLKCTL_VERSION "unknown"
#endif

namespace {

using namespace dlk::tools;

struct Command {
    const char* name;
    int (*run)(Args&, const Common&);
};

const Command kCommands[] = {
    {"modules", runModules},   {"send", runSend},       {"broadcast", runBroadcast},
    {"listen", runListen},     {"monitor", runMonitor}, {"logcat", runLogcat},
    {"download", runDownload}, {"call", runCall},       {"loglevel", runLoglevel},
    {"logudp", runLogudp},     {"wait", runWait},
};

// Separates the shared options and the command word from the rest, answers version and help
// itself, and otherwise runs the command and returns its exit status. An unknown command leaves as
// a UsageError for main to report, while a command line with no command prints the help and
// returns kExitUsage.
int dispatch(int argc, char** argv) {
    std::vector<std::string> rest(argv + 1, argv + argc);
    Args all(rest);
    bool noColor = all.flag("--no-color");
    bool json = all.flag("--json");
    bool compact = all.flag("--compact");
    bool help = all.flag("--help", "-h");
    bool version = all.flag("--version");

    // The command is the first word that is not an option; everything else
    // but the shared options goes to the command.
    // After "--" every word is the command's, even one that looks like a
    // shared option (a TEXT of "--json").
    std::vector<std::string> remaining;
    std::string command;
    bool optionsEnded = false;
    for (const std::string& a : rest) {
        if (optionsEnded) {
            remaining.push_back(a);
            continue;
        }
        // A "--" counts once a command is known. It stays in remaining, so "send player 1 --
        // --json" hands over player, 1, -- and --json.
        if (a == "--") optionsEnded = !command.empty();
        if (a == "--no-color" || a == "--json" || a == "--compact" || a == "--help" || a == "-h" ||
            a == "--version") {
            continue;
        }
        // The first bare word wins, so an option with a value must follow the command: in "--as
        // btdemo send", btdemo would be taken as the command.
        if (command.empty() && !a.empty() && a[0] != '-') {
            command = a;
            continue;
        }
        remaining.push_back(a);
    }
    if (version) {
        std::printf("dlkctl %s\n", DLKCTL_VERSION);
        return kExitOk;
    }
    if (command == "help") {
        if (remaining.empty()) {
            std::fputs(toolHelp(), stdout);
            return kExitOk;
        }
        // "help send" is handled as "send --help".
        command = remaining.front();
        help = true;
    }
    if (command.empty()) {
        if (help) {
            std::fputs(toolHelp(), stdout);
            return kExitOk;
        }
        // Nobody asked for help here, so the text goes to diag() and the status is an error.
        std::fputs(toolHelp(), diag());
        return kExitUsage;
    }
    const Command* cmd = nullptr;
    for (const Command& c : kCommands) {
        if (command == c.name) cmd = &c;
    }
    if (cmd == nullptr) {
        throw UsageError("unknown command '" + command + "' (see dlkctl --help)");
    }
    // Help comes before the command sees its arguments, so incomplete ones do not matter.
    if (help) {
        const char* text = commandHelp(cmd->name);
        std::fputs(text != nullptr ? text : toolHelp(), stdout);
        return kExitOk;
    }
    Common common;
    common.json = json;
    common.compact = compact;
    const char* noColorEnv = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset; JSON is not coloured even on a terminal.
    common.color = !noColor && !json && (noColorEnv == nullptr || *noColorEnv == '\0') &&
                   isatty(STDOUT_FILENO) != 0;
    Args args(remaining);
    return cmd->run(args, common);
}

}  // namespace

// Turns the exceptions caught here into a message on diag() and an exit status; a Failure brings
// its own. stdout is flushed first so that earlier output comes before the error.
int main(int argc, char** argv) {
    try {
        return dispatch(argc, argv);
    } catch (const UsageError& e) {
        std::fflush(stdout);
        std::fprintf(diag(), "dlkctl: %s\n", e.what());
        return kExitUsage;
    } catch (const Failure& e) {
        std::fflush(stdout);
        std::fprintf(diag(), "dlkctl: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(diag(), "dlkctl: %s\n", e.what());
        return kExitFailure;
    }
}
