// dlkctl listen: joins as a module and prints what the library hands to
// module code, through the same message callback a module installs.
#include <uv.h>

#include <cstdio>

#include "dlk_bus.h"
#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/module_session.h"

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
    bool stopped = false;
    uv_loop_t* loop = nullptr;
};
Listener g_listener;
uv_signal_t g_sigint;
uv_signal_t g_sigterm;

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
    if (g_listener.count != 0 && g_listener.seen >= g_listener.count) {
        g_listener.stopped = true;
        uv_stop(g_listener.loop);
    }
    return 0;
}

void onSignal(uv_signal_t* h, int) {
    g_listener.stopped = true;
    uv_stop(h->loop);
}

// Looks at the connection a few times a second: once the daemon has gone,
// the listener ends with the reason instead of waiting for ever.
uv_timer_t g_busCheck;
DBusConnection* g_conn = nullptr;
bool g_busGone = false;
void onBusCheck(uv_timer_t* t) {
    if (g_conn != nullptr && !dbus_connection_get_is_connected(g_conn)) {
        g_busGone = true;
        g_listener.stopped = true;
        uv_stop(t->loop);
    }
}

}  // namespace

int runListen(Args& args, const Common& common) {
    std::optional<std::string> as = args.value("--as");
    bool verbose = args.flag("--verbose", "-v");
    if (auto v = args.value("--count", "-c")) g_listener.count = parseU32(*v, "count");
    if (!args.positionals("listen").empty()) throw UsageError("listen takes no arguments");
    // A wrong name is a wrong command line whether or not a bus is there.
    if (as) (void)resolveModule(*as);

    ModuleSession session(as, onMessage, verbose);
    g_listener.common = &common;
    g_listener.out = session.out();
    g_listener.selfBusName = session.self().busName;
    g_listener.loop = session.loop();
    uv_signal_init(session.loop(), &g_sigint);
    uv_signal_start(&g_sigint, onSignal, SIGINT);
    uv_signal_init(session.loop(), &g_sigterm);
    uv_signal_start(&g_sigterm, onSignal, SIGTERM);
    std::fprintf(stderr, "dlkctl listen: listening as %s (%s)\n",
                 moduleLabel(session.self().id).c_str(), session.self().busName);
    std::fflush(stderr);
    // The loop serves the bus exactly as RunUVLoop does, but returns once a
    // signal or --count stops it.
    // libdbus would end the process silently (_exit) when the daemon
    // disconnects; the listener reports it instead.
    g_conn = session.connection();
    dbus_connection_set_exit_on_disconnect(g_conn, FALSE);
    uv_timer_init(session.loop(), &g_busCheck);
    uv_timer_start(&g_busCheck, onBusCheck, 200, 200);
    while (!g_listener.stopped) {
        if (uv_run(session.loop(), UV_RUN_ONCE) == 0) uv_run(session.loop(), UV_RUN_NOWAIT);
    }
    uv_timer_stop(&g_busCheck);
    uv_signal_stop(&g_sigint);
    uv_signal_stop(&g_sigterm);
    if (g_busGone) throw Failure("the bus went away");
    std::fprintf(stderr, "dlkctl listen: %llu message%s\n",
                 static_cast<unsigned long long>(g_listener.seen), g_listener.seen == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace dlk::tools
