// dlkctl listen: joins as a module and prints what the library hands to
// module code, through the same message callback a module installs.
#include <uv.h>

#include <cstdio>

#include "dlk_bus.h"
#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/module_session.h"
#include "tools/dlkctl/session_loop.h"
#include "tools/dlkctl/timeout_option.h"

namespace dlk::tools {

namespace {

// The callback has no user pointer: the listener's state is process-wide,
// as a module's would be.
struct Listener {
    const Common* common = nullptr;
    FILE* out = nullptr;
    const char* selfBusName = nullptr;
    std::uint64_t count = 0;  // 0: no limit
    std::uint64_t seen = 0;
    SessionLoop* loop = nullptr;
};
Listener g_listener;

int onMessage(uv_loop_t*, DBusConnection*, BusMessage* msg) {
    if (msg == nullptr) return 0;
    MessageView v;
    v.time = clockNow();
    v.broadcast = msg->isBroadcast != 0;
    v.src = msg->srcModule;
    v.mask = msg->dstMask;
    v.cmd = msg->busCmd;
    v.size = msg->msgSize;
    v.text = msg->pMsg != nullptr ? msg->pMsg : "";
    if (!v.broadcast) v.destination = g_listener.selfBusName;
    std::fputs(formatMessage(v, *g_listener.common).c_str(), g_listener.out);
    std::fflush(g_listener.out);
    ++g_listener.seen;
    if (g_listener.count != 0 && g_listener.seen >= g_listener.count && g_listener.loop) {
        g_listener.loop->stop();
    }
    return 0;
}

}  // namespace

int runListen(Args& args, const Common& common) {
    std::optional<std::string> as = args.value("--as");
    bool verbose = args.flag("--verbose", "-v");
    std::uint64_t waitMs = kDefaultIdentityWaitMs;
    if (auto t = args.value("--timeout", "-t")) waitMs = parseTimeout(*t);
    if (auto v = args.value("--count", "-c")) g_listener.count = parseU32(*v, "count");
    if (!args.positionals("listen").empty()) throw UsageError("listen takes no arguments");
    // A wrong name is a wrong command line whether or not a bus is there.
    if (as) (void)resolveModule(*as);

    ModuleSession session(as, onMessage, verbose, waitMs);
    g_listener.common = &common;
    g_listener.out = session.out();
    g_listener.selfBusName = session.self().busName;
    SessionLoop loop(session);
    g_listener.loop = &loop;
    std::fprintf(diag(), "dlkctl listen: listening as %s (%s)\n",
                 moduleLabel(session.self().id).c_str(), session.self().busName);
    std::fflush(diag());
    SessionLoop::End end = loop.run();
    g_listener.loop = nullptr;
    if (end == SessionLoop::End::BusGone) throw Failure("the bus went away");
    std::fprintf(diag(), "dlkctl listen: %llu message%s\n",
                 static_cast<unsigned long long>(g_listener.seen), g_listener.seen == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace dlk::tools
