#include "Framework/libuvEngine/sender_check.h"

#include <cstring>
#include <string>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/wire.h"
#include "common/log_prefix.h"

namespace dlk::bus {
namespace {

constexpr const char* kDaemonName = "org.freedesktop.DBus";
constexpr int kOwnerQueryTimeoutMs = 2000;

std::string g_owners[kModuleCount];

// Only unique names (":1.42") are owners; anything else counts as none.
void setOwner(std::uint32_t modId, const char* owner) {
    if (modId >= kModuleCount) return;
    g_owners[modId] = (owner != nullptr && owner[0] == ':') ? owner : "";
}

}  // namespace

bool initOwnerCache(DBusConnection* conn) noexcept {
    clearOwnerCache();
    ScopedError err;
    dbus_bus_add_match(conn,
                       "type='signal',sender='org.freedesktop.DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                       "arg0namespace='quorvia.dlk'",
                       err.get());
    if (err.isSet()) {
        DLK_LOGE("dbus_bus_add_match [%s] error: %s\n", "NameOwnerChanged", err.message());
        return false;
    }
    for (const ModuleInfo& row : g_pModInfoTable) {
        MessagePtr call(dbus_message_new_method_call(kDaemonName, "/org/freedesktop/DBus",
                                                     kDaemonName, "GetNameOwner"));
        if (call == nullptr) continue;
        const char* name = row.pBusName;
        if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
            continue;
        }
        ScopedError callErr;
        MessagePtr reply(dbus_connection_send_with_reply_and_block(
            conn, call.get(), kOwnerQueryTimeoutMs, callErr.get()));
        if (reply == nullptr) continue;  // NameHasNoOwner: nobody speaks for it yet
        const char* owner = nullptr;
        ScopedError argErr;
        if (dbus_message_get_args(reply.get(), argErr.get(), DBUS_TYPE_STRING, &owner,
                                  DBUS_TYPE_INVALID)) {
            setOwner(row.modId, owner);
        }
    }
    return true;
}

bool handleOwnerChange(DBusMessage* msg) noexcept {
    if (!dbus_message_is_signal(msg, kDaemonName, "NameOwnerChanged")) return false;
    const char* sender = dbus_message_get_sender(msg);
    if (sender == nullptr || std::strcmp(sender, kDaemonName) != 0) return false;
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    ScopedError err;
    if (!dbus_message_get_args(msg, err.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                               DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
        return true;
    }
    if (const ModuleInfo* row = findModuleByBusName(name)) setOwner(row->modId, newOwner);
    return true;
}

bool senderOwnsModule(std::uint32_t modId, const char* sender) noexcept {
    if (modId >= kModuleCount || sender == nullptr) return false;
    const std::string& owner = g_owners[modId];
    return !owner.empty() && owner == sender;
}

void clearOwnerCache() noexcept {
    for (std::string& owner : g_owners) owner.clear();
}

}  // namespace dlk::bus
