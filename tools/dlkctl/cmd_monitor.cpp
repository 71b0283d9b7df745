// dlkctl monitor: every protocol message on the bus, seen through D-Bus
// monitoring (the tool never joins as a module and cannot disturb the
// traffic). Each message is marked with what a receiving module would do
// with it, so the messages that vanish become visible.
//
// Ownership of the 24 names: the connection becomes a monitor first (its
// rules include NameOwnerChanged of the quorvia.dlk names), then a second
// connection reads the current owners, and only then does the monitor
// stream get processed. Every change after the monitor started is in the
// stream and is applied after the reads, so a change can never be lost; at
// worst a message of the first milliseconds is judged against owners a
// little newer than its own.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>

#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/dbus_util.h"
#include "tools/dlkctl/interrupt.h"
#include "tools/dlkctl/module_names.h"

namespace dlk::tools {

namespace {

void becomeMonitor(DBusConnection* conn) {
    MessagePtr call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Monitoring",
                                                 "BecomeMonitor"));
    if (!call) throw Failure("out of memory");
    // The owner changes of the 24 names, sent by the bus itself.
    static const char kOwnerRule[] =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0namespace='quorvia.dlk'";
    const char* rules[] = {
        "type='method_call',interface='quorvia.dlk.Tornvale'",
        "type='signal',interface='quorvia.dlk.Tornvale'",
        kOwnerRule,
    };
    const char** list = rules;
    dbus_uint32_t flags = 0;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list,
                                  static_cast<int>(sizeof rules / sizeof rules[0]),
                                  DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID)) {
        throw Failure("out of memory");
    }
    ScopedError err;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(conn, call.get(), 5000, err.get()));
    if (!reply) {
        throw Failure("the bus refused monitoring (" + errorText(err) +
                      "); a bus that forbids it needs its policy changed");
    }
}

// An owner change of a module's name: joined (nobody owned it), left
// (nobody owns it now) or handed over (one connection replaced another, as
// a dlkctl run does when the library's connection takes the name from the
// tool's own: the module was there all along, so it is no join).
void printOwnerChange(const Common& common, const ModuleRow& m, const std::string& oldOwner,
                      const std::string& newOwner) {
    const bool joined = oldOwner.empty() && !newOwner.empty();
    const bool handedOver = !oldOwner.empty() && !newOwner.empty();
    const char* event = handedOver ? "handover" : joined ? "joined" : "left";
    if (common.json) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddItemToObject(o.get(), "time", cJSON_CreateString(clockNow().c_str()));
        cJSON_AddItemToObject(o.get(), "event", cJSON_CreateString(event));
        cJSON_AddItemToObject(o.get(), "module", cJSON_CreateString(m.shortName));
        cJSON_AddItemToObject(o.get(), "moduleId", cJSON_CreateNumber(m.id));
        cJSON_AddItemToObject(
            o.get(), "owner",
            cJSON_CreateString(newOwner.empty() ? oldOwner.c_str() : newOwner.c_str()));
        if (handedOver) {
            cJSON_AddItemToObject(o.get(), "previousOwner", cJSON_CreateString(oldOwner.c_str()));
        }
        char* text = cJSON_PrintUnformatted(o.get());
        std::fprintf(common.out, "%s\n", text != nullptr ? text : "{}");
        cJSON_free(text);
    } else {
        Palette p{common.color};
        if (handedOver) {
            std::fprintf(common.out, "%s%s  %s handed over from %s to %s%s\n", p.dim(),
                         clockNow().c_str(), moduleLabel(m.id).c_str(), oldOwner.c_str(),
                         newOwner.c_str(), p.reset());
        } else {
            std::fprintf(common.out, "%s%s  %s %s (%s)%s\n", p.dim(), clockNow().c_str(),
                         moduleLabel(m.id).c_str(), joined ? "joined the bus" : "left the bus",
                         joined ? newOwner.c_str() : oldOwner.c_str(), p.reset());
        }
    }
    std::fflush(common.out);
}

}  // namespace

int runMonitor(Args& args, const Common& common) {
    std::uint64_t count = 0;
    if (auto v = args.value("--count", "-c")) count = parseU32(*v, "count");
    bool showDropsOnly = args.flag("--dropped");
    if (!args.positionals("monitor").empty()) throw UsageError("monitor takes no arguments");

    ConnectionPtr conn = connectSessionBus();
    becomeMonitor(conn.get());
    OwnerTable owners;
    {
        ConnectionPtr query = connectSessionBus();
        for (const ModuleRow& m : kModules) owners[m.id] = nameOwner(query.get(), m.busName);
    }
    InterruptPipe interrupt;
    std::fprintf(diag(), "dlkctl monitor: watching %s traffic\n", kInterface);
    std::fflush(diag());

    int busFd = -1;
    if (!dbus_connection_get_unix_fd(conn.get(), &busFd)) throw Failure("no bus socket");
    std::uint64_t seen = 0;
    while (!interrupt.fired() && (count == 0 || seen < count)) {
        // Drain what libdbus already has before waiting on the socket.
        while (MessagePtr msg{dbus_connection_pop_message(conn.get())}) {
            DBusMessage* m = msg.get();
            if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                throw Failure("the bus went away");
            }
            if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
                const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                          &oldOwner, DBUS_TYPE_STRING, &newOwner,
                                          DBUS_TYPE_INVALID)) {
                    if (const ModuleRow* row = moduleByBusName(name)) {
                        owners[row->id] = newOwner;
                        if (!showDropsOnly) printOwnerChange(common, *row, oldOwner, newOwner);
                    }
                }
                continue;
            }
            std::optional<Decoded> d = decodeProtocolMessage(m);
            if (!d) continue;
            if (!d->malformed.empty()) {
                d->view.drops.push_back("malformed: " + d->malformed);
            } else {
                classifyDrops(d->view, owners);
            }
            if (showDropsOnly && d->view.drops.empty()) continue;
            std::fputs(formatMessage(d->view, common).c_str(), common.out);
            std::fflush(common.out);
            if (count != 0 && ++seen >= count) break;
        }
        if (count != 0 && seen >= count) break;
        pollfd pfds[2] = {{busFd, POLLIN, 0}, {interrupt.fd(), POLLIN, 0}};
        if (poll(pfds, 2, -1) < 0 && errno != EINTR) {
            throw Failure(std::string("poll failed: ") + std::strerror(errno));
        }
        if ((pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!dbus_connection_read_write(conn.get(), 0)) throw Failure("the bus went away");
        }
    }
    return kExitOk;
}

}  // namespace dlk::tools
