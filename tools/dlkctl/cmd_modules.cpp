// dlkctl modules: the 24 modules and which of them a process owns now.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/dbus_util.h"
#include "tools/dlkctl/module_names.h"

namespace dlk::tools {

namespace {

// The pid of a connection, or 0 when the daemon does not say.
unsigned long ownerPid(DBusConnection* conn, const std::string& unique) {
    MessagePtr call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus",
                                                 "GetConnectionUnixProcessID"));
    const char* name = unique.c_str();
    // A null call means libdbus ran out of memory; like the other failures here it ends in 0, so
    // the listing goes on without a pid.
    if (!call ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return 0;
    }
    ScopedError err;
    // Blocks for at most 5000 ms. An owner that left the bus after its name was looked up gives an
    // error reply, which arrives here as a null reply.
    MessagePtr reply(dbus_connection_send_with_reply_and_block(conn, call.get(), 5000, err.get()));
    dbus_uint32_t pid = 0;
    if (!reply ||
        !dbus_message_get_args(reply.get(), err.get(), DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
        return 0;
    }
    return pid;
}

// The executable name of a local process ("" when unknown): the file name
// of its executable, which the kernel's 15-character "comm" would cut
// ("dlk-example-con"); "comm" only when the link cannot be read (a process
// of another user).
std::string processName(unsigned long pid) {
    // 0 is ownerPid's mark for an unknown pid, so there is no /proc entry to look up.
    if (pid == 0) return "";
    char link[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    // A result of -1 falls through to "comm".
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
    if (n > 0) {
        std::string path(link, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        // Linux adds " (deleted)" to the link when the executable was removed or replaced while
        // the process runs. "/usr/bin/player (deleted)" is cut from 25 to 15 characters, and the
        // name becomes "player".
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is
        // returned.
        return path.substr(path.rfind('/') + 1);
    }
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (f == nullptr) return "";
    char buf[64] = {0};
    // When nothing can be read the buffer is made an empty string, and the caller gets "" as for
    // an unknown process.
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
    std::string name = buf;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

// Collects owner, pid and process for all modules first and prints afterwards, so the JSON and
// table forms work from the same data. The lookups are separate steps: a module that leaves
// between them can be listed with an owner but no pid.
int runModules(Args& args, const Common& common) {
    if (!args.positionals("modules").empty()) throw UsageError("modules takes no arguments");
    ConnectionPtr conn = connectSessionBus();
    struct Row {
        std::string owner;
        unsigned long pid;
        std::string process;
    };
    // Indexed by module id, not by position in kModules, so ids have to be unique and stay below
    // kModuleCount. pid has no initial value and is set for each row by the loop below.
    Row rows[kModuleCount];
    for (const ModuleRow& m : kModules) {
        rows[m.id].owner = nameOwner(conn.get(), m.busName);
        // A name without an owner skips the pid query, and pid 0 in turn makes processName return
        // "".
        rows[m.id].pid = rows[m.id].owner.empty() ? 0 : ownerPid(conn.get(), rows[m.id].owner);
        rows[m.id].process = processName(rows[m.id].pid);
    }
    if (common.json) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> arr(cJSON_CreateArray(), cJSON_Delete);
        for (const ModuleRow& m : kModules) {
            cJSON* o = cJSON_CreateObject();
            cJSON_AddItemToObject(o, "id", cJSON_CreateNumber(m.id));
            cJSON_AddItemToObject(o, "name", cJSON_CreateString(m.shortName));
            cJSON_AddItemToObject(o, "busName", cJSON_CreateString(m.busName));
            cJSON_AddItemToObject(o, "objectPath", cJSON_CreateString(m.objPath));
            cJSON_AddItemToObject(o, "running", cJSON_CreateBool(!rows[m.id].owner.empty()));
            // owner, pid and process are present in every object and become null when unknown, so
            // a reader can rely on the keys and need not tell "" or 0 apart from a real value.
            cJSON_AddItemToObject(o, "owner",
                                  rows[m.id].owner.empty()
                                      ? cJSON_CreateNull()
                                      : cJSON_CreateString(rows[m.id].owner.c_str()));
            cJSON_AddItemToObject(o, "pid",
                                  rows[m.id].pid == 0
                                      ? cJSON_CreateNull()
                                      : cJSON_CreateNumber(static_cast<double>(rows[m.id].pid)));
            cJSON_AddItemToObject(o, "process",
                                  rows[m.id].process.empty()
                                      ? cJSON_CreateNull()
                                      : cJSON_CreateString(rows[m.id].process.c_str()));
            // From here the array owns the object, and deleting the array frees it.
            cJSON_AddItemToArray(arr.get(), o);
        }
        char* text = cJSON_Print(arr.get());
        std::fprintf(common.out, "%s\n", text != nullptr ? indentJson(text).c_str() : "[]");
        cJSON_free(text);
        return kExitOk;
    }
    Palette p{common.color};
    // The column widths must match those of the row format below, or the headings no longer stand
    // over their columns.
    std::fprintf(common.out, "%s%-3s %-22s %-34s %-36s %s%s\n", p.bold(), "ID", "NAME", "BUS NAME",
                 "OBJECT PATH", "RUNNING", p.reset());
    int running = 0;
    for (const ModuleRow& m : kModules) {
        const Row& r = rows[m.id];
        // Grows with what is known: "-" without an owner, "yes :1.42" with one, "yes :1.42 (pid
        // 812)" with its pid, and "yes :1.42 (pid 812 player)" with the process name too.
        std::string state = "-";
        if (!r.owner.empty()) {
            ++running;
            state = "yes " + r.owner;
            if (r.pid != 0) {
                state += " (pid " + std::to_string(r.pid);
                if (!r.process.empty()) state += " " + r.process;
                state += ")";
            }
        }
        // Colour codes surround only the last column, which has no width; inside a padded column
        // they would count as characters and shift the rest.
        std::fprintf(common.out, "%-3u %-22s %-34s %-36s %s%s%s\n", m.id, m.shortName, m.busName,
                     m.objPath, r.owner.empty() ? "" : p.green(), state.c_str(),
                     r.owner.empty() ? "" : p.reset());
    }
    std::fprintf(common.out, "%d of %u modules running\n", running, kModuleCount);
    return kExitOk;
}

}  // namespace dlk::tools
