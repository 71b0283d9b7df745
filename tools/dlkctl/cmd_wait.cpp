// dlkctl wait: returns once every named module owns its bus name, so that
// a script can start modules and go on only when they are there.
//
// The owner changes of the names are subscribed to before their owners are
// read: a module that joins between the two is seen in the stream, so a
// start can never be missed. The command owns no name and sends nothing to
// the modules.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/dbus_util.h"
#include "tools/dlkctl/interrupt.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/timeout_option.h"

namespace dlk::tools {

namespace {

constexpr std::uint64_t kDefaultWaitMs = 10000;

void watchOwner(DBusConnection* conn, const ModuleRow& m) {
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
        std::string(m.busName) + "'";
    ScopedError err;
    dbus_bus_add_match(conn, rule.c_str(), err.get());
    if (err.isSet()) {
        throw Failure("the bus refused to report the owner of " + std::string(m.busName) + ": " +
                      errorText(err));
    }
}

// "player(4), alarm(3)": the modules still missing.
std::string missingText(const std::vector<const ModuleRow*>& modules,
                        const std::vector<bool>& owned) {
    std::string text;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (owned[i]) continue;
        if (!text.empty()) text += ", ";
        text += moduleLabel(modules[i]->id);
    }
    return text;
}

}  // namespace

int runWait(Args& args, const Common&) {
    std::optional<std::string> timeoutText = args.value("--timeout", "-t");
    std::vector<std::string> pos = args.positionals("wait");
    if (pos.empty()) throw UsageError("wait needs at least one MODULE (see dlkctl wait --help)");
    const std::uint64_t timeoutMs = timeoutText ? parseTimeout(*timeoutText) : kDefaultWaitMs;
    std::vector<const ModuleRow*> modules;
    for (const std::string& p : pos) {
        const ModuleRow* row = &resolveModule(p);
        bool seen = false;
        for (const ModuleRow* m : modules) seen = seen || m == row;
        if (!seen) modules.push_back(row);
    }

    ConnectionPtr conn = connectSessionBus();
    for (const ModuleRow* m : modules) watchOwner(conn.get(), *m);
    std::vector<bool> owned(modules.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        owned[i] = !nameOwner(conn.get(), modules[i]->busName).empty();
    }
    auto allOwned = [&] {
        for (bool o : owned) {
            if (!o) return false;
        }
        return true;
    };

    InterruptPipe interrupt;
    int busFd = -1;
    if (!dbus_connection_get_unix_fd(conn.get(), &busFd)) throw Failure("no bus socket");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The changes libdbus already read (also those that came with the
        // owner queries' replies) before waiting on the socket.
        while (MessagePtr msg{dbus_connection_pop_message(conn.get())}) {
            DBusMessage* m = msg.get();
            if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                throw Failure("the bus went away while waiting for " + missingText(modules, owned));
            }
            const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
            if (!dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
                !dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                       &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
                continue;
            }
            for (std::size_t i = 0; i < modules.size(); ++i) {
                if (std::strcmp(modules[i]->busName, name) == 0) owned[i] = newOwner[0] != '\0';
            }
        }
        if (allOwned()) return kExitOk;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            const std::string missing = missingText(modules, owned);
            const bool one = missing.find(',') == std::string::npos;
            throw Failure("timed out after " + secondsText(timeoutMs) + " waiting for " + missing +
                          (one ? " to own its bus name" : " to own their bus names"));
        }
        pollfd pfds[2] = {{busFd, POLLIN, 0}, {interrupt.fd(), POLLIN, 0}};
        // Whole milliseconds, rounded up: a wait never ends a little early.
        const int rc =
            poll(pfds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (rc < 0 && errno != EINTR) {
            throw Failure(std::string("poll failed: ") + std::strerror(errno));
        }
        if (interrupt.fired()) {
            throw Failure("interrupted while waiting for " + missingText(modules, owned),
                          kExitInterrupted);
        }
        if ((pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !dbus_connection_read_write(conn.get(), 0)) {
            throw Failure("the bus went away while waiting for " + missingText(modules, owned));
        }
    }
}

}  // namespace dlk::tools
