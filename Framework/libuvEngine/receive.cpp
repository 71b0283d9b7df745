// The message filter. Every dispatched message passes here, on the loop
// thread. In order: keep only the interface's "API" calls and "Notify"
// signals, read their arguments, check that the D-Bus sender owns the
// module it claims, refresh that module's heartbeat, apply the addressing
// rules, then deliver by callback or queue for DBusGetMessage.
#include "Framework/libuvEngine/receive.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/large_text.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/sender_check.h"
#include "Framework/libuvEngine/wire.h"
#include "Framework/libuvEngine/workday.h"
#include "common/library_log.h"
#include "dlk_host.h"
#include "dlk_log.h"

namespace dlk::bus {
namespace {

void applyLogConfig(const char* pMsg) {
    int err = 0;
    MallocPtr<void> cfg(Json2Struct(pMsg, kStructLogConfig, 0, &err));
    if (cfg != nullptr && err == 0) UpgradLogConfigure(static_cast<LogConfigMsg*>(cfg.get()));
}

void callModule(BusMessage* msg) {
    OnDBusMsgCb cb = g_LibuvDBusParam.pOnMsgCb;
    if (cb != nullptr) cb(g_LibuvDBusParam.pLoop, g_LibuvDBusParam.pConnection, msg);
}

// Module code reads msgSize bytes of pMsg, so msgSize is the length of the
// text that arrived, never the sender's claim. A declared length over the
// limit is still dropped by the unicast handler, which reports it; so is a
// text that arrived longer than the limit. Any other mismatch is delivered
// with the arrived length and one warning line.
void takeUnicastLength(BusMessage& rec, std::uint32_t declared) {
    const std::size_t arrived = std::strlen(rec.pMsg);
    if (declared > kMaxText) {
        rec.msgSize = declared;
        return;
    }
    // A D-Bus message is far below 4 GiB, so the count fits.
    rec.msgSize = static_cast<std::uint32_t>(arrived);
    if (arrived != declared && arrived <= kMaxText) {
        DLK_LOGW(
            "Receive Message Size Mismatch: declared %u, arrived %zu, srcModule = %u, "
            "busCmd = %u\n",
            declared, arrived, rec.srcModule, rec.busCmd);
    }
}

}  // namespace

int DBusOnMsgWorkAPICb(BusMessage* msg) noexcept {
    msg->isBroadcast = 0;
    if (msg->msgSize > kMaxText) {
        DLK_LOGE("Receive Message Error Size: %d\n", static_cast<int>(msg->msgSize));
        return 0;
    }
    const std::uint32_t cmd = msg->busCmd;
    if (cmd >= kCmdCfgFirst && cmd <= kCmdCfgLast) {
        OnCfgMsgProcess(msg->srcModule, cmd, msg->pMsg);
        return 0;
    }
    if (cmd == kCmdLogConfig) {
        applyLogConfig(msg->pMsg);
        return 0;
    }
    if (cmd == kCmdWorkDayAnswer) {
        // Only the controller serves the calendar.
        if (msg->srcModule != kControllerModId) {
            DLK_LOGE("Work Day Table From Module %u Refused\n", msg->srcModule);
            return 0;
        }
        onWorkDayAnswer(msg->pMsg);
        return 0;
    }
    if (cmd == 0) return 0;
    callModule(msg);
    return 1;
}

int DBusOnBoardcastMsgWorkCb(BusMessage* msg) noexcept {
    const std::uint32_t cmd = msg->busCmd;
    if (cmd == kCmdWifiStatus) {
        onWifiStatus(msg->pMsg);
        return 0;
    }
    if (cmd == kCmdIgnoredBroadcast || cmd == 0) return 0;
    if (cmd == kCmdLogConfig) {
        applyLogConfig(msg->pMsg);
        return 0;
    }
    msg->dstMask = 0xFFFFFFFFu;
    callModule(msg);
    return 1;
}

void deliverToHandlers(BusMessage& rec, bool isApi) noexcept {
    if (isApi) {
        DBusOnMsgWorkAPICb(&rec);
        return;
    }
    rec.isBroadcast = 1;
    if (rec.msgSize <= kMaxText) DBusOnBoardcastMsgWorkCb(&rec);
}

DBusHandlerResult DBusOnMsgCb(DBusConnection*, DBusMessage* msg, void*) noexcept {
    if (handleOwnerChange(msg)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected") != 0) {
        // libdbus ends the process once the filters have seen this (no exit
        // handlers run): the log says why and is written out first.
        DLK_LOGE("DBus Connection Lost, Process Exit\n");
        dlk::log::drainLogQueue();
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const bool isBroadcast = dbus_message_is_signal(msg, kInterface, kMemberNotify) != 0;
    const bool isApi =
        !isBroadcast && dbus_message_is_method_call(msg, kInterface, kMemberApi) != 0;
    if (!isBroadcast && !isApi) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    BusMessage rec{};
    const char* text = nullptr;
    std::uint32_t declared = 0;  // a unicast's length argument: only a claim
    ScopedError err;
    if (isBroadcast) {
        if (!dbus_message_get_args(msg, err.get(), DBUS_TYPE_UINT32, &rec.srcModule,
                                   DBUS_TYPE_UINT32, &rec.dstMask, DBUS_TYPE_UINT32, &rec.busCmd,
                                   DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            DLK_LOGE("Receive Notify Message Error: %s\n", err.message());
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        rec.msgSize = static_cast<std::uint32_t>(std::strlen(text));
    } else {
        if (!dbus_message_get_args(msg, err.get(), DBUS_TYPE_UINT32, &rec.srcModule,
                                   DBUS_TYPE_UINT32, &rec.dstMask, DBUS_TYPE_UINT32, &rec.busCmd,
                                   DBUS_TYPE_UINT32, &declared, DBUS_TYPE_STRING, &text,
                                   DBUS_TYPE_INVALID)) {
            DLK_LOGE("Receive API Message Error: %s\n", err.message());
            return DBUS_HANDLER_RESULT_HANDLED;
        }
    }
    rec.pMsg = const_cast<char*>(text);

    const std::uint32_t own = g_LibuvDBusParam.modId;
    if (rec.srcModule == own) return DBUS_HANDLER_RESULT_HANDLED;  // our own traffic

    // The first argument is only a claim: the sender must own that module.
    const char* sender = dbus_message_get_sender(msg);
    if (!senderOwnsModule(rec.srcModule, sender)) {
        DLK_LOGE("Receive Message From Unverified Sender: srcModule = %u, sender = %s\n",
                 rec.srcModule, sender != nullptr ? sender : "(none)");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (g_LibuvDBusParam.pOnDaemonCb != nullptr) {
        HeartDaemonUpgrade(static_cast<int>(rec.srcModule));
    }

    const std::uint32_t ownBit = own < 32 ? (1u << own) : 0u;
    if (isApi && rec.dstMask != ownBit) return DBUS_HANDLER_RESULT_HANDLED;
    if (isBroadcast && (rec.dstMask & ownBit) == 0) return DBUS_HANDLER_RESULT_HANDLED;
    if (isApi) takeUnicastLength(rec, declared);

    if (g_LibuvDBusParam.pOnMsgCb != nullptr) {
        if (!deferLargeText(rec, isApi)) deliverToHandlers(rec, isApi);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    queueMessage(rec, isApi);
    return DBUS_HANDLER_RESULT_HANDLED;
}

int addMessageFilter(DBusConnection* conn, uv_loop_t* loop) noexcept {
    if (!dbus_connection_add_filter(
            conn, [](DBusConnection* c, DBusMessage* m, void* d) { return DBusOnMsgCb(c, m, d); },
            loop, nullptr)) {
        DLK_LOGE("dbus_connection_add_filter error\n");
        return -9;
    }
    return 0;
}

}  // namespace dlk::bus
