// The synchronous send calls. The order of the checks fixes the codes: an
// over-long text to a name outside the module table gives -10, not -1.
#include "Framework/libuvEngine/send.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/sender_check.h"
#include "Framework/libuvEngine/text_check.h"
#include "Framework/libuvEngine/wire.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::bus {
namespace {

DBusConnection* chooseConnection(DBusConnection* given) {
    return given != nullptr ? given : g_LibuvDBusParam.pConnection;
}

// The daemon drops a unicast to a name nobody owns, so such a send is
// refused instead of reported as sent. The owner cache can lag the daemon
// (a module that has just joined), so a name the cache shows without owner
// is asked of the daemon once, waiting at most kOwnerQuestionTimeoutMs (a
// stopped daemon must not hold the loop thread); when that question fails,
// the message is sent as before, with one warning line.
bool destinationRunning(DBusConnection* conn, const ModuleInfo& dst) {
    if (moduleHasCachedOwner(dst.modId)) return true;
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "NameHasOwner"));
    const char* name = dst.pBusName;
    if (call == nullptr ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return true;
    }
    ScopedError err;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(conn, call.get(),
                                                               kOwnerQuestionTimeoutMs, err.get()));
    dbus_bool_t owned = FALSE;
    if (reply == nullptr || !dbus_message_get_args(reply.get(), err.get(), DBUS_TYPE_BOOLEAN,
                                                   &owned, DBUS_TYPE_INVALID)) {
        DLK_LOGW("Owner Of %s Unknown (%s), Message Sent Anyway\n", dst.pBusName,
                 err.isSet() ? err.message() : "no answer");
        return true;
    }
    return owned != FALSE;
}

// A connection other than the module's own has a unique name that owns no
// module's name, so every receiver's sender check drops what it sends.
bool refuseForeignConnection(DBusConnection* given, std::uint32_t busCmd) {
    if (given == nullptr || given == g_LibuvDBusParam.pConnection) return false;
    DLK_LOGE("Send Message Error: connection %p is not the module's own, busCmd = %u\n",
             static_cast<void*>(given), busCmd);
    return true;
}

}  // namespace

int sendToCommand(DBusConnection* pConnection, const char* pBusName, std::uint32_t busCmd,
                  const char* pMsg) noexcept {
    const char* text = pMsg != nullptr ? pMsg : "";
    // The text goes into the message straight from the caller's memory:
    // libdbus copies it there once, and a large text is not copied twice.
    const std::size_t length = std::strlen(text);
    DBusConnection* conn = chooseConnection(pConnection);
    const ModuleInfo* dst = findModuleByBusName(pBusName);
    if (dst == nullptr) {
        DLK_LOGE("DBus Create Message Error\n");
        return -10;
    }
    MessagePtr msg(dbus_message_new_method_call(pBusName, dst->pObjPath, kInterface, kMemberApi));
    if (msg == nullptr) {
        DLK_LOGE("DBus Create Message Error\n");
        return -10;
    }
    dbus_message_set_no_reply(msg.get(), TRUE);
    if (length > kMaxText) {
        DLK_LOGE(
            "Send Message size %d more than DBUS_MSG_MAX_PAD_SIZE, busCmd = %u, pBusName = %s\n",
            static_cast<int>(length), busCmd, pBusName);
        return -1;
    }
    if (!isValidUtf8(text, length)) {
        DLK_LOGE("DBus Create Message Error\n");
        return -10;
    }
    const dbus_uint32_t src = g_LibuvDBusParam.modId;
    const dbus_uint32_t mask = 1u << dst->modId;
    const dbus_uint32_t cmd = busCmd;
    const dbus_uint32_t size = static_cast<dbus_uint32_t>(length);
    if (!dbus_message_append_args(msg.get(), DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask,
                                  DBUS_TYPE_UINT32, &cmd, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING,
                                  &text, DBUS_TYPE_INVALID)) {
        DLK_LOGE("DBus Create Message Error\n");
        return -10;
    }
    if (refuseForeignConnection(pConnection, busCmd)) return DLK_BUS_NOT_OWN_CONNECTION;
    if (conn == nullptr) {
        DLK_LOGE("Send Message Error\n");
        return -11;
    }
    if (!destinationRunning(conn, *dst)) {
        DLK_LOGE("Send Message Error: %s is not running, busCmd = %u\n", dst->pBusName, busCmd);
        return DLK_BUS_NOT_RUNNING;
    }
    if (!dbus_connection_send(conn, msg.get(), nullptr)) {
        DLK_LOGE("Send Message Error\n");
        return -11;
    }
    msg.reset();
    usleep(100);
    return 0;
}

int broadcastCommand(DBusConnection* pConnection, std::uint32_t dstMask, std::uint32_t busCmd,
                     const char* pMsg) noexcept {
    const char* text = pMsg != nullptr ? pMsg : "";
    const std::size_t length = std::strlen(text);
    if (length > kMaxText) {
        DLK_LOGE("Msg size = %u more than DBUS_MSG_MAX_PAD_SIZE\n", static_cast<unsigned>(length));
        return -12;
    }
    DBusConnection* conn = chooseConnection(pConnection);
    const char* path = g_LibuvDBusParam.pObjPath;
    if (path == nullptr) return -10;
    MessagePtr msg(dbus_message_new_signal(path, kInterface, kMemberNotify));
    if (msg == nullptr) return -10;
    dbus_message_set_no_reply(msg.get(), TRUE);
    if (!isValidUtf8(text, length)) {
        DLK_LOGE("DBus Create Message Error\n");
        return -10;
    }
    const dbus_uint32_t src = g_LibuvDBusParam.modId;
    const dbus_uint32_t mask = dstMask;
    const dbus_uint32_t cmd = busCmd;
    if (!dbus_message_append_args(msg.get(), DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask,
                                  DBUS_TYPE_UINT32, &cmd, DBUS_TYPE_STRING, &text,
                                  DBUS_TYPE_INVALID)) {
        return -10;
    }
    if (refuseForeignConnection(pConnection, busCmd)) return DLK_BUS_NOT_OWN_CONNECTION;
    if (conn == nullptr || !dbus_connection_send(conn, msg.get(), nullptr)) return -11;
    msg.reset();
    usleep(100);
    return 0;
}

int jsonSendToCommand(DBusConnection* pConnection, const char* pBusName, std::uint32_t busCmd,
                      std::uint32_t typeId, void* pStruct, int convFlag) noexcept {
    int err = 0;
    MallocPtr<char> json(Struct2Json(pStruct, static_cast<int>(typeId), convFlag, &err));
    if (json == nullptr || err != 0) return err;
    return sendToCommand(pConnection, pBusName, busCmd, json.get());
}

int jsonBroadcastCommand(DBusConnection* pConnection, std::uint32_t dstMask, std::uint32_t busCmd,
                         std::uint32_t typeId, void* pStruct, int convFlag) noexcept {
    int err = 0;
    MallocPtr<char> json(Struct2Json(pStruct, static_cast<int>(typeId), convFlag, &err));
    if (json == nullptr || err != 0) return err;
    return broadcastCommand(pConnection, dstMask, busCmd, json.get());
}

}  // namespace dlk::bus
