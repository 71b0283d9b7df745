#include "Framework/libuvEngine/sender_check.h"

#include <atomic>
#include <cstring>
#include <string>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/wire.h"
#include "common/library_log.h"

namespace dlk::bus {
namespace {

constexpr const char* kDaemonName = "org.freedesktop.DBus";
constexpr int kOwnerQueryTimeoutMs = 2000;

std::string g_owners[kModuleCount];
// Bit (1 << modId) set while the cache knows an owner: read by senders on
// any thread, without the strings.
std::atomic<std::uint32_t> g_ownedMask{0};

// Only unique names (":1.42") are owners; anything else counts as none.
void setOwner(std::uint32_t modId, const char* owner) {
    if (modId >= kModuleCount) return;
    const bool owned = owner != nullptr && owner[0] == ':';
    g_owners[modId] = owned ? owner : "";
    if (owned) {
        g_ownedMask.fetch_or(1u << modId, std::memory_order_relaxed);
    } else {
        g_ownedMask.fetch_and(~(1u << modId), std::memory_order_relaxed);
    }
}

// Sends the daemon's method `member` with one string argument; the pending
// reply, or null when it could not be sent.
PendingPtr ask(DBusConnection* conn, const char* member, const char* arg) {
    MessagePtr call(
        dbus_message_new_method_call(kDaemonName, "/org/freedesktop/DBus", kDaemonName, member));
    if (call == nullptr) return nullptr;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        return nullptr;
    }
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(conn, call.get(), &pending, kOwnerQueryTimeoutMs)) {
        return nullptr;
    }
    return PendingPtr(pending);
}

// Waits for the reply of `pending` (or its time-out); null when there is none.
MessagePtr collect(const PendingPtr& pending) {
    if (pending == nullptr) return nullptr;
    dbus_pending_call_block(pending.get());
    return MessagePtr(dbus_pending_call_steal_reply(pending.get()));
}

}  // namespace

bool initOwnerCache(DBusConnection* conn) noexcept {
    clearOwnerCache();
    // The match and the 24 questions go out together and the replies are
    // collected afterwards: one round trip instead of 25. The daemon handles
    // one connection's calls in the order sent, so the match is in force
    // before the first owner is read, and an owner change in between still
    // arrives as a signal.
    const char* rule =
        "type='signal',sender='org.freedesktop.DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0namespace='quorvia.dlk'";
    PendingPtr match = ask(conn, "AddMatch", rule);
    PendingPtr owners[kModuleCount];
    for (const ModuleInfo& row : g_pModInfoTable) {
        if (row.modId < kModuleCount) owners[row.modId] = ask(conn, "GetNameOwner", row.pBusName);
    }
    MessagePtr matchReply = collect(match);
    ScopedError err;
    if (matchReply == nullptr) {
        dbus_set_error_const(err.get(), DBUS_ERROR_NO_REPLY, "no reply");
    } else {
        dbus_set_error_from_message(err.get(), matchReply.get());
    }
    if (err.isSet()) {
        DLK_LOGE("dbus_bus_add_match [%s] error: %s\n", "NameOwnerChanged", err.message());
        return false;
    }
    for (std::uint32_t modId = 0; modId < kModuleCount; ++modId) {
        // An error reply (NameHasNoOwner) means nobody speaks for it yet.
        MessagePtr reply = collect(owners[modId]);
        if (reply == nullptr ||
            dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            continue;
        }
        const char* owner = nullptr;
        ScopedError argErr;
        if (dbus_message_get_args(reply.get(), argErr.get(), DBUS_TYPE_STRING, &owner,
                                  DBUS_TYPE_INVALID)) {
            setOwner(modId, owner);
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

bool moduleHasCachedOwner(std::uint32_t modId) noexcept {
    return modId < kModuleCount &&
           (g_ownedMask.load(std::memory_order_relaxed) & (1u << modId)) != 0;
}

void clearOwnerCache() noexcept {
    for (std::string& owner : g_owners) owner.clear();
    g_ownedMask.store(0, std::memory_order_relaxed);
}

}  // namespace dlk::bus
