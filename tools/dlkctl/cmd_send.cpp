// dlkctl send and dlkctl broadcast: one message through the library's own
// send calls, as module NAME.
#include <cjson/cJSON.h>

#include <memory>

#include "dlk_bus.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/module_session.h"
#include "tools/dlkctl/timeout_option.h"

namespace dlk::tools {

namespace {

// Sends one message through the library, either to a named module or to a mask of modules. runSend
// and runBroadcast both let parse check the words and then convert them, before a ModuleSession
// provides the connection and the sender's identity. The code from the library call goes to
// report, which prints and flushes it first and then either returns kExitOk or throws Failure, so
// a failed send still leaves its result in the output. A send that cannot reach anybody is warned
// about but still made.
int report(FILE* out, const Common& common, int code, const char* what) {
    if (common.json) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddItemToObject(o.get(), "code", cJSON_CreateNumber(code));
        cJSON_AddItemToObject(o.get(), "meaning", cJSON_CreateString(sendCodeText(code).c_str()));
        char* text = cJSON_PrintUnformatted(o.get());
        std::fprintf(out, "%s\n", text != nullptr ? text : "{}");
        cJSON_free(text);
    } else {
        std::fprintf(out, "%s: code %d (%s)\n", what, code, sendCodeText(code).c_str());
    }
    std::fflush(out);
    if (code != 0) {
        throw Failure(std::string(what) + " failed with code " + std::to_string(code) + ": " +
                      sendCodeText(code));
    }
    return kExitOk;
}

struct Parsed {
    std::optional<std::string> as;
    bool verbose = false;
    std::uint64_t waitMs = kDefaultIdentityWaitMs;
    std::vector<std::string> pos;
};

// Lets through two or three positionals, so callers may read pos[0] and pos[1] unchecked but must
// test the size before pos[2].
Parsed parse(Args& args, const char* command) {
    Parsed p;
    p.as = args.value("--as");
    p.verbose = args.flag("--verbose", "-v");
    if (auto t = args.value("--timeout", "-t")) p.waitMs = parseTimeout(*t);
    p.pos = args.positionals(command);
    if (p.pos.size() < 2 || p.pos.size() > 3) {
        throw UsageError(std::string(command) + " needs " +
                         (std::string(command) == "send" ? "DEST" : "MASK") +
                         " and CMD, and at most one TEXT (see dlkctl " + command + " --help)");
    }
    // A wrong name is a wrong command line whether or not a bus is there.
    if (p.as) (void)resolveModule(*p.as);
    return p;
}

}  // namespace

int runSend(Args& args, const Common& common) {
    Parsed p = parse(args, "send");
    const ModuleRow& dest = resolveModule(p.pos[0]);
    std::uint32_t cmd = parseU32(p.pos[1], "command");
    // A left-out TEXT is passed on as nullopt, which keeps it distinct from an empty TEXT given on
    // the command line.
    std::string text = messageText(p.pos.size() == 3 ? std::optional(p.pos[2]) : std::nullopt);
    ModuleSession session(p.as, nullptr, p.verbose, p.waitMs);
    if (dest.id == session.self().id) {
        std::fprintf(diag(),
                     "dlkctl: warning: sending to itself; modules ignore their own messages\n");
    }
    int code = DBusSendToCommand(session.connection(), dest.busName, cmd, text.c_str());
    return report(session.out(), common, code, "send");
}

int runBroadcast(Args& args, const Common& common) {
    Parsed p = parse(args, "broadcast");
    std::uint32_t mask = parseMask(p.pos[0]);
    std::uint32_t cmd = parseU32(p.pos[1], "command");
    std::string text = messageText(p.pos.size() == 3 ? std::optional(p.pos[2]) : std::nullopt);
    ModuleSession session(p.as, nullptr, p.verbose, p.waitMs);
    // Keeps only the bits of existing modules and takes out the sender's own. With 24 modules the
    // first part is 0x00ffffff; for a sender with id 4, mask 0x10 leaves 0 and warns, while 0x11
    // leaves 1 and does not. The message goes out with the mask as given, and whether the chosen
    // modules are running is not looked at.
    if ((mask & ((1u << kModuleCount) - 1) & ~(1u << session.self().id)) == 0) {
        std::fprintf(diag(), "dlkctl: warning: mask 0x%08x reaches no module\n", mask);
    }
    int code = DBusBoardcastCommand(session.connection(), mask, cmd, text.c_str());
    return report(session.out(), common, code, "broadcast");
}

}  // namespace dlk::tools
