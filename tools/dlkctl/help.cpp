// The help texts. They are also the source of the manual page's sections,
// so keep both in step.
#include <cstring>

#include "tools/dlkctl/commands.h"

namespace dlk::tools {

namespace {

// Ties a command word to its help text. Both members point at string literals, which live as long
// as the program, so commandHelp can hand out the text pointer without a copy and callers never
// free it.
struct HelpEntry {
    // Must be spelled exactly as in the command's row of main.cpp's kCommands, because dispatch
    // passes that row's name to commandHelp. A different spelling would not stop the command from
    // running, but its --help would print the general text of toolHelp instead.
    const char* name;
    // One string for the whole text, since adjacent literals are joined into one. dispatch writes
    // it with fputs, which adds no newline and gives a percent sign no meaning, so the last line
    // must end in \n itself and a % needs no doubling.
    const char* text;
};

const HelpEntry kHelp[] = {
    {"modules",
     "usage: dlkctl modules [--json]\n"
     "\n"
     "Lists the 24 modules of the device: id, short name, bus name, object path,\n"
     "and whether a process owns the bus name now (with its unique name and pid).\n"},
    {"wait",
     "usage: dlkctl wait [--timeout SECONDS] MODULE...\n"
     "\n"
     "Waits until every MODULE owns its bus name (is running), e.g. after starting\n"
     "modules in a script and before talking to them. Returns at once when they\n"
     "all do already. Owns no name and sends nothing to the modules.\n"
     "  MODULE             a short name, a bus name or an id, as for dlkctl send\n"
     "  --timeout SECONDS  how long to wait (default 10; fractions such as 0.5 allowed)\n"
     "Exit status 0 once every MODULE runs; 1 with one line naming the missing\n"
     "ones after the time-out; 130 on Ctrl-C.\n"},
    {"send",
     "usage: dlkctl send [--as NAME] [--timeout SECONDS] [--verbose] DEST CMD [TEXT|@FILE]\n"
     "\n"
     "Joins the bus as module NAME and sends command CMD with TEXT (or the\n"
     "contents of FILE) to module DEST, then prints the send's code.\n"
     "  DEST, NAME  a short name (player), a bus name (quorvia.dlk.player) or an id (4)\n"
     "  CMD         decimal or 0x hex, 32 bits\n"
     "  TEXT        UTF-8 text, usually JSON; missing means the empty text\n"
     "  --as NAME   the module to send as; it must not be running. Default: the\n"
     "              first free one of wifiDemo, wirelessTestDemo, btdemo (several\n"
     "              dlkctl runs at once each get their own)\n"
     "  --timeout SECONDS  with all three taken, how long to wait in line for\n"
     "              one of them (default 10; fractions such as 0.5 allowed)\n"
     "  --verbose   show the library's own start-up and log output on stderr\n"
     "A DEST that no process runs refuses the send with code -13 (exit status 1).\n"},
    {"broadcast",
     "usage: dlkctl broadcast [--as NAME] [--timeout SECONDS] [--verbose] MASK CMD [TEXT|@FILE]\n"
     "\n"
     "Joins the bus as module NAME and broadcasts command CMD with TEXT to the\n"
     "modules of MASK, then prints the send's code.\n"
     "  MASK   decimal or 0x hex, 'all', or a list of modules: player,alarm,3\n"
     "  other arguments as for dlkctl send\n"},
    {"call",
     "usage: dlkctl call [--as NAME] [--timeout SECONDS] [--verbose] [--json]\n"
     "                   DEST CMD [TEXT|@FILE] --reply CMD\n"
     "\n"
     "A request and its reply. Joins the bus as module NAME, sends command CMD with\n"
     "TEXT to module DEST, waits for the first message from DEST that carries the\n"
     "reply command (unicast or broadcast) and prints its text exactly as received,\n"
     "uncut and not reformatted, followed by a newline. Other messages are ignored.\n"
     "  --reply CMD        the command of the awaited reply (decimal or 0x hex)\n"
     "  --timeout SECONDS  how long to wait for the reply, and before that in line for\n"
     "                     an identity (default 5; fractions such as 0.5 allowed)\n"
     "  --json             the whole reply as one JSON object (as dlkctl listen --json)\n"
     "  --as, --verbose    as for dlkctl send\n"
     "Exit status 0 with a reply; 1 when none came within the time-out, when DEST\n"
     "is not running or the send failed; 130 on Ctrl-C.\n"},
    {"listen",
     "usage: dlkctl listen [--as NAME] [--timeout SECONDS] [--count N] [--compact] [--json]\n"
     "\n"
     "Joins the bus as module NAME and prints every message the library hands to\n"
     "module code: time, sender, unicast or broadcast, mask, command (the\n"
     "library's own commands named), size and text (JSON pretty-printed).\n"
     "Messages the library consumes itself (configuration, log control, the\n"
     "work-day table, the Wi-Fi status) never reach module code and are not shown;\n"
     "use dlkctl monitor for those. Ctrl-C ends it.\n"
     "  --count N   stop after N messages\n"
     "  --compact   one line per message, the text on it as it came\n"
     "  --as, --timeout, --verbose  as for dlkctl send\n"},
    {"monitor",
     "usage: dlkctl monitor [--count N] [--dropped] [--compact] [--json]\n"
     "\n"
     "Watches all module traffic on the bus through D-Bus monitoring, without\n"
     "joining as a module. Shows both message forms as dlkctl listen does, plus\n"
     "modules joining and leaving (a name handed from one connection to another\n"
     "is shown as a hand-over, not a join), and marks what a receiving module would drop:\n"
     "an over-long text, a failed sender check (the D-Bus sender does not own the\n"
     "claimed module's bus name), a wrong mask, command 0, malformed arguments.\n"
     "  --count N   stop after N messages\n"
     "  --dropped   show only the messages a module would drop\n"
     "  --compact   one line per message, the text on it as it came\n"},
    {"logcat",
     "usage: dlkctl logcat [--port BASE] [--modules N] [--bind ADDR] [--count N] [--json]\n"
     "                     [--module LIST] [--level LEVELS] [--grep REGEX]\n"
     "                     [--output FILE] [--syslog HOST:PORT [--facility NAME]]\n"
     "\n"
     "A UDP log collector. Module n sends its log datagrams to port BASE + n, so\n"
     "logcat listens on BASE .. BASE + N - 1 and names the module from the port.\n"
     "Shows time, module, pid, level letter (in the console colours) and text, and\n"
     "warns about gaps in the sequence numbers (lost datagrams).\n"
     "  --port BASE      first port (default 10000; 0 picks a free range and prints it)\n"
     "  --modules N      how many modules, 1..24 (default 24)\n"
     "  --bind ADDR      IPv4 address to listen on (default 127.0.0.1)\n"
     "  --count N        stop after N records shown or forwarded\n"
     "filters (a record must pass all given):\n"
     "  --module LIST    only these modules: names or ids, comma-separated\n"
     "  --level LEVELS   only records whose level shares a bit with LEVELS, as the\n"
     "                   library's gate decides: names (Error,Warn) or a mask (0x6)\n"
     "  --grep REGEX     only texts matching the POSIX extended regular expression\n"
     "outputs (standard output unless one is given; both may be):\n"
     "  --output FILE    append the records to FILE, one line each, no colours\n"
     "                   (JSON lines with --json), flushed record by record\n"
     "  --syslog HOST:PORT  forward each record as an RFC 5424 message over UDP:\n"
     "                   APP-NAME the module, PROCID the pid, the level as severity\n"
     "                   and MSGID, the record's own time stamp, HOSTNAME the sender\n"
     "  --facility NAME  syslog facility (default user; local0..local7, daemon, ...)\n"},
    {"loglevel",
     "usage: dlkctl loglevel [--as NAME] [--timeout SECONDS] [--verbose]\n"
     "                       MODULE|all +LEVELS|-LEVELS|reset\n"
     "\n"
     "Changes the log level mask of a running module (or of every module: all)\n"
     "with the library's log-control message (0xF300, type 3).\n"
     "  +LEVELS   adds the levels to the mask\n"
     "  -LEVELS   removes them\n"
     "  reset     sets the mask to 0x83 (Fatal, Error, Devp), as the message does\n"
     "  LEVELS    names, comma-separated, any case: Fatal, Error, Warn, Debug, Info,\n"
     "            Test, Call, Devp, Step, Unknown, All; or a mask (0x18)\n"
     "A record passes when its level shares a bit with the mask.\n"
     "  --as, --timeout, --verbose  as for dlkctl send\n"},
    {"logudp",
     "usage: dlkctl logudp [--as NAME] [--timeout SECONDS] [--verbose]\n"
     "                     MODULE|all HOST:BASEPORT|off\n"
     "\n"
     "Points a running module's UDP log output (or every running module's: all)\n"
     "at a collector, with the library's log-control message (0xF300, type 4).\n"
     "Each module sends to BASEPORT + its id, as the configuration does, so\n"
     "dlkctl logcat --port BASEPORT names every module. off stops UDP output.\n"
     "  HOST   an IPv4 address, or a name that resolves to one\n"
     "  --as, --timeout, --verbose  as for dlkctl send\n"},
    {"download",
     "usage: dlkctl download [--quiet] URL [DEST]\n"
     "\n"
     "Downloads URL to DEST (default: ./ and the URL's last path component)\n"
     "through the library's transfer engine, with a progress bar on a terminal\n"
     "(percentage, bytes, rate). Ctrl-C cancels. The final status is explained in\n"
     "words (after -22, the HTTP status a HEAD request then gets, and a redirect's\n"
     "target: redirects are not followed); only http:// and https:// URLs are taken.\n"
     "The exit status is 0 on success, 1 on failure, 130 when cancelled.\n"
     "  --quiet   no progress bar\n"},
};

}  // namespace

// Finds a command's own help by walking kHelp. The argument must be a valid string, as strcmp
// reads it at once. The result is borrowed static text, or nullptr when no entry has the name, so
// a caller must test it before printing: fputs must not be given a null pointer.
const char* commandHelp(const char* command) {
    for (const HelpEntry& e : kHelp) {
        // Compares characters, not pointers, because the name comes from a different table. The
        // match is exact and case-sensitive: "Send" or "log" finds nothing, although "send" and
        // "logcat" exist.
        if (std::strcmp(e.name, command) == 0) return e.text;
    }
    // The fallback is left to the caller. dispatch prints toolHelp instead and still returns
    // kExitOk; it has already refused unknown commands with a UsageError, so from there this is
    // reached just for a command in kCommands that has no entry in kHelp.
    return nullptr;
}

const char* toolHelp() {
    return "usage: dlkctl [--no-color] [--json] [--compact] COMMAND [ARGS...]\n"
           "\n"
           "Inspect and drive the modules of a dlk device on the session bus.\n"
           "\n"
           "commands:\n"
           "  modules     list the 24 modules and which are running\n"
           "  wait        wait until the named modules are running\n"
           "  send        send a command to one module\n"
           "  broadcast   broadcast a command to a set of modules\n"
           "  call        send a request and print the reply\n"
           "  listen      join as a module and print what it receives\n"
           "  monitor     watch all module traffic, marking what modules would drop\n"
           "  loglevel    change a module's log level mask\n"
           "  logudp      point a module's UDP log output at a collector, or stop it\n"
           "  logcat      collect the modules' UDP log datagrams, filter, forward to syslog\n"
           "  download    download a file through the library's transfer engine\n"
           "\n"
           "options (every command):\n"
           "  --json       one JSON object (or array) per result, for scripts\n"
           "  --no-color   no colours (also when NO_COLOR is set or stdout is no terminal)\n"
           "  --compact    listen, monitor: one line per message\n"
           "  --help, -h   help on a command: dlkctl COMMAND --help\n"
           "  --version    the tool's version\n"
           "\n"
           "Exit status: 0 success, 1 the operation failed, 2 the command line is wrong,\n"
           "130 a download, call or wait cancelled with Ctrl-C. A failure says why in one line\n"
           "on stderr.\n"
           "The bus is the one DBUS_SESSION_BUS_ADDRESS names.\n";
}

}  // namespace dlk::tools
