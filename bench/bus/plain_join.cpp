// Start-up baseline of the bus benchmark: a plain libdbus program (linked to
// libdbus only) that joins the bus as a module does: connect, request NAME,
// add the NameOwnerChanged match and ask for the owners of the 24 module
// names with all calls sent before the replies are collected, then add the
// interface's signal match. It prints the same RESULT line as
// startup_module (init_us is the join).
#include <dbus/dbus.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dlk_modules.h"

namespace {

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

DBusPendingCall* ask(DBusConnection* c, const char* member, const char* arg) {
    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", member);
    dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    DBusPendingCall* p = nullptr;
    dbus_connection_send_with_reply(c, m, &p, 2000);
    dbus_message_unref(m);
    return p;
}

void collect(DBusPendingCall* p) {
    if (p == nullptr) return;
    dbus_pending_call_block(p);
    if (DBusMessage* r = dbus_pending_call_steal_reply(p)) dbus_message_unref(r);
    dbus_pending_call_unref(p);
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t mainNs = monotonicNs();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BUSNAME (a helper of bus_bench)\n", argv[0]);
        return 2;
    }
    const char* spawn = std::getenv("DLK_BENCH_SPAWN_NS");
    const int64_t spawnNs = spawn != nullptr ? std::atoll(spawn) : mainNs;
    const int64_t t0 = monotonicNs();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_bus_get(DBUS_BUS_SESSION, &err);
    if (c == nullptr || dbus_bus_request_name(c, argv[1], DBUS_NAME_FLAG_REPLACE_EXISTING, &err) !=
                            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::printf("FAIL join\n");
        return 1;
    }
    DBusPendingCall* pending[DLK_MODULE_COUNT + 1];
    pending[0] = ask(c, "AddMatch",
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0namespace='quorvia.dlk'");
    for (unsigned i = 0; i < DLK_MODULE_COUNT; ++i)
        pending[i + 1] = ask(c, "GetNameOwner", DLK_MODULE_TABLE[i].pBusName);
    for (DBusPendingCall* p : pending) collect(p);
    dbus_bus_add_match(c, "type='signal', interface='quorvia.dlk.Tornvale'", &err);
    const int64_t t1 = monotonicNs();
    std::printf("RESULT load_us=%.1f init_us=%.1f owned_us=%.1f\n",
                static_cast<double>(mainNs - spawnNs) / 1e3, static_cast<double>(t1 - t0) / 1e3,
                static_cast<double>(t1 - spawnNs) / 1e3);
    std::fflush(stdout);
    _exit(0);
}
