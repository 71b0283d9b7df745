// dlkctl call: a request and its reply from the command line. Joins as a
// module, sends the command, and waits for the first message from the
// destination module that carries the reply command.
#include <uv.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dlk_bus.h"
#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/module_session.h"
#include "tools/dlkctl/session_loop.h"
#include "tools/dlkctl/timeout_option.h"

namespace dlk::tools {

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 5000;

// The callback has no user pointer: what it waits for is process-wide, as a
// module's state would be.
struct Waiter {
    // from and replyCmd are set before the session is created, because onMessage is handed over
    // there and filters on them.
    std::uint32_t from = 0;
    std::uint32_t replyCmd = 0;
    std::optional<MessageView> reply;
    std::string selfBusName;
    // Null until the loop exists and again once its run is over, so onMessage tests it before
    // calling stop.
    SessionLoop* loop = nullptr;
};
Waiter g_waiter;

// Keeps the first message that matches both the source module and the reply command, then ends the
// wait in runCall. Every other message is ignored.
int onMessage(uv_loop_t*, DBusConnection*, BusMessage* msg) {
    // Once a reply is stored, later matches are dropped, so a second answer cannot replace the
    // first before runCall prints it.
    if (msg == nullptr || g_waiter.reply) return 0;
    if (msg->srcModule != g_waiter.from || msg->busCmd != g_waiter.replyCmd) return 0;
    MessageView v;
    v.time = clockNow();
    v.broadcast = msg->isBroadcast != 0;
    v.src = msg->srcModule;
    v.mask = msg->dstMask;
    v.cmd = msg->busCmd;
    v.size = msg->msgSize;
    v.text = msg->pMsg != nullptr ? msg->pMsg : "";
    if (!v.broadcast) v.destination = g_waiter.selfBusName;
    g_waiter.reply = std::move(v);
    if (g_waiter.loop != nullptr) g_waiter.loop->stop();
    return 0;
}

std::string hex4(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

}  // namespace

int runCall(Args& args, const Common& common) {
    std::optional<std::string> as = args.value("--as");
    std::optional<std::string> replyText = args.value("--reply", "-r");
    std::optional<std::string> timeoutText = args.value("--timeout", "-t");
    bool verbose = args.flag("--verbose", "-v");
    std::vector<std::string> pos = args.positionals("call");
    if (pos.size() < 2 || pos.size() > 3) {
        throw UsageError("call needs DEST and CMD, and at most one TEXT (see dlkctl call --help)");
    }
    if (!replyText) throw UsageError("call needs --reply CMD, the command of the awaited reply");
    const ModuleRow& dest = resolveModule(pos[0]);
    std::uint32_t cmd = parseU32(pos[1], "command");
    std::uint32_t replyCmd = parseU32(*replyText, "reply command");
    std::uint64_t timeoutMs = timeoutText ? parseTimeout(*timeoutText) : kDefaultTimeoutMs;
    if (as && resolveModule(*as).id == dest.id) {
        throw UsageError("call cannot ask " + moduleLabel(dest.id) +
                         " as itself: modules ignore their own messages");
    }
    // These never reach module code in either form: the reply could never
    // be seen.
    if (replyCmd == 0 || replyCmd == 0xF300) {
        throw UsageError("reply command " + hex4(replyCmd) +
                         " is taken by the library itself and never reaches module code");
    }
    std::string text = messageText(pos.size() == 3 ? std::optional(pos[2]) : std::nullopt);

    g_waiter.from = dest.id;
    g_waiter.replyCmd = replyCmd;
    ModuleSession session(as, onMessage, verbose, timeoutMs);
    g_waiter.selfBusName = session.self().busName;
    if (session.ownerOf(dest).empty()) {
        throw Failure(moduleLabel(dest.id) + " is not running (nobody owns " + dest.busName +
                      "): no reply can come");
    }
    if ((replyCmd >= 0x0900 && replyCmd <= 0x0905) || replyCmd == 0xF101) {
        std::fprintf(diag(),
                     "dlkctl: warning: the library takes a unicast %s itself; only a broadcast "
                     "reply reaches dlkctl\n",
                     hex4(replyCmd).c_str());
    } else if (replyCmd == 0x0B07 || replyCmd == 0x0906) {
        std::fprintf(diag(),
                     "dlkctl: warning: the library takes a broadcast %s itself; only a unicast "
                     "reply reaches dlkctl\n",
                     hex4(replyCmd).c_str());
    }
    SessionLoop loop(session);
    g_waiter.loop = &loop;
    int code = DBusSendToCommand(session.connection(), dest.busName, cmd, text.c_str());
    if (code != 0) {
        throw Failure("send failed with code " + std::to_string(code) + ": " + sendCodeText(code));
    }
    SessionLoop::End end = loop.run(timeoutMs);
    g_waiter.loop = nullptr;
    switch (end) {
        case SessionLoop::End::Stopped:
            break;
        case SessionLoop::End::TimedOut:
            throw Failure("no reply " + hex4(replyCmd) + " from " + moduleLabel(dest.id) +
                          " within " + secondsText(timeoutMs));
        case SessionLoop::End::Interrupted:
            throw Failure("interrupted before a reply came", kExitInterrupted);
        case SessionLoop::End::BusGone:
            throw Failure("the bus went away before a reply came");
    }
    FILE* out = session.out();
    if (common.json) {
        std::fputs(formatMessage(*g_waiter.reply, common).c_str(), out);
    } else {
        // As received: no escaping, no cut, no pretty-printing.
        const std::string& t = g_waiter.reply->text;
        std::fwrite(t.data(), 1, t.size(), out);
        std::fputc('\n', out);
    }
    std::fflush(out);
    return kExitOk;
}

}  // namespace dlk::tools
