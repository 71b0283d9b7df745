// dlkctl loglevel and dlkctl logudp: the library's log-control message
// (command 0xF300, {"type":N,"value":N,"param":N}) without hand-written
// JSON. Every module applies it to its own log settings on receipt:
//  - type 3 changes the level mask: param != 0 adds `value`, param 0 removes
//    `value`, and value 0 with param 0 resets the mask to 0x83 (Fatal, Error,
//    Devp);
//  - type 4 points UDP log output at the IPv4 address `value` (as stored
//    in a socket address, network byte order) and port `param`, or turns
//    it off with value 0.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dlk_bus.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/log_levels.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/module_session.h"
#include "tools/dlkctl/timeout_option.h"

namespace dlk::tools {

namespace {

// Turns a command line into log-control messages and sends them under a module's identity. Both
// commands take the same path: parseOptions and parseTarget check the words, the change goes into
// a Control, and only then is a ModuleSession created, so a bad command line fails before anything
// is sent. A level change is the same for everybody and reaches "all" as one broadcast, while a
// UDP change is sent module by module. Each send ends in report, which prints the result and
// throws on a code other than 0.
constexpr std::uint32_t kCmdLogControl = 0xF300;
// Used only for the text shown to the user. The reset message itself carries value 0 and param 0,
// so changing this constant does not change what a module resets to.
constexpr std::uint32_t kResetMask = 0x83;

struct Control {
    std::uint32_t type = 0;
    std::uint32_t value = 0;
    std::uint32_t param = 0;
    // All three fields are unsigned numbers, so nothing needs escaping. Adding mask 0x83 gives
    // {"type":3,"value":131,"param":1}.
    std::string json() const {
        return "{\"type\":" + std::to_string(type) + ",\"value\":" + std::to_string(value) +
               ",\"param\":" + std::to_string(param) + "}";
    }
};

// Who gets the message: one module, or every module ("all").
struct Target {
    const ModuleRow* module = nullptr;  // nullptr: all
};

// "all" leaves the pointer null, and callers must test for that before they use it. Otherwise the
// pointer refers to the row resolveModule returned, which has to outlive the Target.
Target parseTarget(const std::string& text) {
    if (text == "all") return {};
    return {&resolveModule(text)};
}

struct Options {
    std::optional<std::string> as;
    bool verbose = false;
    std::uint64_t waitMs = kDefaultIdentityWaitMs;
    std::vector<std::string> pos;
};

// isWord tells positionals which words with a leading '-' are arguments rather than options;
// loglevel needs that for -LEVELS. Exactly two positionals are let through, so callers may index
// pos[0] and pos[1] unchecked.
Options parseOptions(Args& args, const char* command, bool (*isWord)(std::string_view)) {
    Options o;
    o.as = args.value("--as");
    o.verbose = args.flag("--verbose", "-v");
    if (auto t = args.value("--timeout", "-t")) o.waitMs = parseTimeout(*t);
    o.pos = args.positionals(command, isWord);
    if (o.pos.size() != 2) {
        throw UsageError(std::string(command) + " needs MODULE (or all) and " +
                         (std::string(command) == "loglevel" ? "+LEVELS, -LEVELS or reset"
                                                             : "HOST:BASEPORT or off") +
                         " (see dlkctl " + command + " --help)");
    }
    // The row is dropped here; the call is made only so that a wrong --as name fails before a
    // session is set up.
    if (o.as) (void)resolveModule(*o.as);
    return o;
}

// The longest result, 0xffffffff, takes 11 bytes with its terminator, so the buffer has room for
// every 32-bit value.
std::string hexText(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// Prints what was sent and its code; a code other than 0 fails the command.
void report(FILE* out, const Common& common, const char* command, const std::string& who,
            const std::string& what, const Control& c, int code) {
    if (common.json) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddItemToObject(o.get(), "module", cJSON_CreateString(who.c_str()));
        cJSON_AddItemToObject(o.get(), "change", cJSON_CreateString(what.c_str()));
        // Once added to the outer object, this one belongs to it and is freed with it by the
        // unique_ptr, so it must not be deleted separately.
        cJSON* m = cJSON_CreateObject();
        cJSON_AddItemToObject(m, "type", cJSON_CreateNumber(c.type));
        cJSON_AddItemToObject(m, "value", cJSON_CreateNumber(c.value));
        cJSON_AddItemToObject(m, "param", cJSON_CreateNumber(c.param));
        cJSON_AddItemToObject(o.get(), "message", m);
        cJSON_AddItemToObject(o.get(), "code", cJSON_CreateNumber(code));
        cJSON_AddItemToObject(o.get(), "meaning", cJSON_CreateString(sendCodeText(code).c_str()));
        char* text = cJSON_PrintUnformatted(o.get());
        // cJSON returns null when it cannot allocate the text; "{}" keeps the output valid JSON in
        // that case.
        std::fprintf(out, "%s\n", text != nullptr ? text : "{}");
        cJSON_free(text);
    } else {
        std::fprintf(out, "%s: %s: %s: code %d (%s)\n", command, who.c_str(), what.c_str(), code,
                     sendCodeText(code).c_str());
    }
    // Flushed before the throw below, so a failed send still leaves its result line in the output.
    std::fflush(out);
    if (code != 0) {
        throw Failure(std::string(command) + " to " + who + " failed with code " +
                      std::to_string(code) + ": " + sendCodeText(code));
    }
}

// The running modules other than this session's own.
std::vector<const ModuleRow*> runningOthers(const ModuleSession& session) {
    // The loop takes each row by reference, so the stored pointers refer to the module table
    // itself and not to a loop copy. A module counts as running when its bus name has an owner at
    // the time of the call.
    std::vector<const ModuleRow*> out;
    for (const ModuleRow& m : kModules) {
        if (m.id != session.self().id && !session.ownerOf(m).empty()) out.push_back(&m);
    }
    return out;
}

// A module that is not running is refused by the send itself (code -13).
void warnIfSelf(const ModuleSession& session, const ModuleRow& m) {
    if (m.id == session.self().id) {
        std::fprintf(diag(),
                     "dlkctl: warning: sending to itself; modules ignore their own messages\n");
    }
}

// Judges by form alone: "-Debug" passes, "-" is too short, and "--json" fails because its second
// character is no letter or digit. Short options such as "-v" have the accepted form too, which is
// why parseOptions asks for its options before the positionals.
bool isLevelChange(std::string_view word) {
    return word.size() > 1 && word[0] == '-' && std::isalnum(static_cast<unsigned char>(word[1]));
}

// HOST:BASEPORT, HOST an IPv4 address or a name that resolves to one.
struct Collector {
    in_addr addr{};
    std::uint32_t basePort = 0;
    std::string text;
};

Collector parseCollector(const std::string& text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        throw UsageError("'" + text + "' is not HOST:BASEPORT (e.g. 127.0.0.1:10000) or off");
    }
    Collector c;
    std::string host = text.substr(0, colon);
    c.basePort = parseU32(text.substr(colon + 1), "base port");
    if (c.basePort > 0xFFFF)
        throw UsageError("base port " + text.substr(colon + 1) + " is above 65535");
    // A numeric address is taken as it is, and only other text goes through the resolver. The
    // AF_INET hint restricts the answers to IPv4, which makes the cast to sockaddr_in below valid;
    // the first answer is used.
    if (inet_pton(AF_INET, host.c_str(), &c.addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0 || res == nullptr) {
            throw Failure("cannot resolve '" + host + "' to an IPv4 address: " + gai_strerror(rc));
        }
        // The address is copied out before freeaddrinfo releases the list it sits in.
        c.addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    if (c.addr.s_addr == 0) {
        throw UsageError("0.0.0.0 is no collector address (the library reads it as off)");
    }
    // The text is made from the address and not from the user's words, so the report shows which
    // address a host name resolved to.
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &c.addr, buf, sizeof buf);
    c.text = buf;
    return c;
}

}  // namespace

int runLoglevel(Args& args, const Common& common) {
    Options o = parseOptions(args, "loglevel", isLevelChange);
    Target target = parseTarget(o.pos[0]);
    const std::string& change = o.pos[1];
    Control c;
    // For "reset" nothing more is filled in: value and param keep their default 0, which is the
    // reset message.
    c.type = 3;
    std::string what;
    if (change == "reset") {
        what = "reset to " + hexText(kResetMask) + " (" + levelNames(kResetMask) + ")";
    } else if (change.size() > 1 && (change[0] == '+' || change[0] == '-')) {
        c.value = parseLevels(std::string_view(change).substr(1), "LEVELS");
        // With '-' a zero mask would produce value 0 and param 0, exactly the reset message, so an
        // empty removal must not get through.
        if (c.value == 0) {
            throw UsageError("LEVELS '" + change.substr(1) +
                             "' names no level (a mask of 0 would reset the mask)");
        }
        c.param = change[0] == '+' ? 1 : 0;
        what = std::string(change[0] == '+' ? "add " : "remove ") + hexText(c.value) + " (" +
               levelNames(c.value) + ")";
    } else {
        throw UsageError("'" + change + "' is not +LEVELS, -LEVELS or reset (e.g. +Debug,Info)");
    }

    ModuleSession session(o.as, nullptr, o.verbose, o.waitMs);
    int code;
    std::string who;
    if (target.module == nullptr) {
        who = "all";
        if (runningOthers(session).empty()) {
            std::fprintf(diag(), "dlkctl: warning: no module is running; nobody gets it\n");
        }
        // One send covers everybody, so there is a single code to report. It is sent even after
        // the warning above.
        code = DBusBoardcastCommand(session.connection(), kAllModules, kCmdLogControl,
                                    c.json().c_str());
    } else {
        who = moduleLabel(target.module->id);
        warnIfSelf(session, *target.module);
        code = DBusSendToCommand(session.connection(), target.module->busName, kCmdLogControl,
                                 c.json().c_str());
    }
    report(session.out(), common, "loglevel", who, what, c, code);
    return kExitOk;
}

int runLogudp(Args& args, const Common& common) {
    Options o = parseOptions(args, "logudp", nullptr);
    Target target = parseTarget(o.pos[0]);
    std::optional<Collector> collector;
    if (o.pos[1] != "off") collector = parseCollector(o.pos[1]);
    if (collector) {
        // The highest port that could be handed out decides. For "all" that is the base plus the
        // last id, running or not: with 24 modules 65512 + 23 = 65535 passes and 65513 is refused.
        // A single target is checked against its own id only.
        std::uint32_t highest = target.module != nullptr ? target.module->id : kModuleCount - 1;
        if (collector->basePort + highest > 0xFFFF) {
            throw UsageError("base port " + std::to_string(collector->basePort) + " + " +
                             std::to_string(highest) + " goes past 65535");
        }
    }

    ModuleSession session(o.as, nullptr, o.verbose, o.waitMs);
    std::vector<const ModuleRow*> targets;
    if (target.module == nullptr) {
        // Each module gets a port of its own, so "all" is one message per
        // running module rather than one broadcast.
        targets = runningOthers(session);
        if (targets.empty()) {
            std::fprintf(diag(), "dlkctl: warning: no module is running; nobody gets it\n");
        }
    } else {
        warnIfSelf(session, *target.module);
        targets.push_back(target.module);
    }
    // report throws on the first code other than 0, which ends the loop: modules before it have
    // been sent the change, those after it have not. With no targets the loop is skipped and the
    // command succeeds.
    for (const ModuleRow* m : targets) {
        Control c;
        c.type = 4;
        std::string what = "off";
        if (collector) {
            c.value = collector->addr.s_addr;
            // Base port 10000 and module id 4 give port 10004. The range check before the session
            // keeps this sum within 65535.
            c.param = collector->basePort + m->id;
            what = collector->text + ":" + std::to_string(c.param);
        }
        int code =
            DBusSendToCommand(session.connection(), m->busName, kCmdLogControl, c.json().c_str());
        report(session.out(), common, "logudp", moduleLabel(m->id), what, c, code);
    }
    return kExitOk;
}

}  // namespace dlk::tools
