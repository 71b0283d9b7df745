#include "Framework/libuvEngine/name_request.h"

#include "Framework/libuvEngine/dbus_raii.h"
#include "common/library_log.h"

namespace dlk::bus {

void releaseNameRequest(DBusConnection* conn, const char* name) noexcept {
    if (conn == nullptr || name == nullptr) return;
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "ReleaseName"));
    if (call == nullptr ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        DLK_LOGE("dbus: Could not release dbus name [%s]: no memory\n", name);
        return;
    }
    ScopedError err;
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(conn, call.get(), kReleaseTimeoutMs, err.get()));
    if (reply == nullptr) {
        DLK_LOGE("dbus: Could not release dbus name [%s]: %s\n", name, err.message());
    }
}

}  // namespace dlk::bus
