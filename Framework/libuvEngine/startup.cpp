// Start-up runs on the module's loop thread, before the loop runs (once, or
// again after a refusal). The order of its steps is part of the contract:
// the input is checked before anything is acquired (its refusals wait in the
// log queue until logging runs), logging is up before every other message,
// the bus name is owned before anything is installed, and the runtime
// record is published before the heartbeat, the transfer engine and the
// host's EvpSystemInit, which read it. The configuration is read right
// after the input check, before any library thread starts. Two steps that
// need nothing before them, connecting to the bus and libcurl's global
// set-up, begin on threads of their own right after that and are taken at their turn;
// both have ended whenever start-up returns. A refused start-up gives back
// whatever the daemon holds for its name request, so that a retry in the
// same process (or another instance) can own the name; a retry keeps what
// prepares the process (prepareProcessOnce) and redoes the bus steps.
#include "Framework/libuvEngine/startup.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Framework/libuvEngine/bus_connect_ahead.h"
#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/debug_flag.h"
#include "Framework/libuvEngine/exit_flush.h"
#include "Framework/libuvEngine/key_reader.h"
#include "Framework/libuvEngine/loop_adapters.h"
#include "Framework/libuvEngine/loop_thread.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/name_request.h"
#include "Framework/libuvEngine/receive.h"
#include "Framework/libuvEngine/sender_check.h"
#include "Framework/libuvEngine/server_mode.h"
#include "Framework/libuvEngine/service_notify.h"
#include "Framework/libuvEngine/wire.h"
#include "Framework/libuvEngine/workday.h"
#include "common/curl_prestart.h"
#include "common/descriptor_table.h"
#include "common/library_log.h"
#include "common/work_queue_threads.h"
#include "dlk_host.h"
#include "dlk_inet.h"
#include "dlk_log.h"

namespace dlk::bus {
namespace {

constexpr int kHeartbeatTimeout = 20000;

std::atomic<int> g_EnHBLExit{1};

#if defined(__clang__)
constexpr const char* kCompilerVersion = __clang_version__;
#else
constexpr const char* kCompilerVersion = __VERSION__;
#endif

// The refusals of start-up come before logging runs, while the log gate is
// still closed: they go into the log queue past the gate (as
// DLK_LogRawString does), tagged and prefixed like every library line, and
// are written once logging runs (a later start-up, or the module's own).
#define DLK_LOGE_BEFORE_LOGGING(fmt, ...)                           \
    logBeforeLogging("[%s] - %s(%d):" fmt, __FILE_NAME__, __func__, \
                     __LINE__ __VA_OPT__(, ) __VA_ARGS__)

void logBeforeLogging(const char* fmt, ...) DLK_PRINTF(1, 2);
void logBeforeLogging(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n >= 0) {
        std::string text(static_cast<std::size_t>(n), '\0');
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
        DLK_LogRawString(LOG_Error, text.c_str());
    }
    va_end(again);
}

// A name that libdbus would refuse (it aborts the process on an invalid
// name), or a valid one that is no module of the device: running as module
// 0 would take the controller's traffic. Either refuses start-up.
bool refuseUnservableName(const char* pBusName) {
    if (dbus_validate_bus_name(pBusName, nullptr) == 0) {
        DLK_LOGE_BEFORE_LOGGING("Input params error: pBusName [%s] is not a valid D-Bus name\n",
                                pBusName);
        return true;
    }
    if (findModuleByBusName(pBusName) == nullptr) {
        DLK_LOGE_BEFORE_LOGGING("Input params error: pBusName [%s] is not a module's bus name\n",
                                pBusName);
        return true;
    }
    return false;
}

// Failure after the name was owned: give the name up again, so that a
// later start-up (of this process or of another instance) can own it.
DBusConnection* failAfterName(DBusConnection* conn, const char* pBusName, int code, int* pErrno) {
    releaseNameRequest(conn, pBusName);
    *pErrno = code;
    return nullptr;
}

// Failure after the adapters went in: take them out again so that libdbus
// never calls into handles of a start-up that did not happen.
DBusConnection* failAfterAdapters(DBusConnection* conn, const char* pBusName, int code,
                                  int* pErrno) {
    removeWakeup(conn);
    removeWatchAndTimeoutAdapters(conn);
    return failAfterName(conn, pBusName, code, pErrno);
}

// The configuration is read once, at the first start-up and before any
// thread of the library starts: the size of libuv's work queue
// (Global.Loop.WorkThreads) reaches libuv only through the environment,
// which is safe to set only while no other thread reads it. Returns whether
// that key's value was usable (prepareProcessOnce says so otherwise).
bool readConfigurationOnce() {
    static bool read = false;
    static bool workThreadsValid = true;
    if (read) return workThreadsValid;
    read = true;
    CfgFileInit();
    workThreadsValid = dlk::applyWorkThreadsSetting();
    return workThreadsValid;
}

// The steps that prepare the process rather than the connection run at the
// first start-up that gets past the input check and are kept by every later
// one: configuration, logging and its output thread, the version banner,
// the server mode and the debug-flag check. A start-up retried after a
// refusal (-3, -5, ...) therefore neither restarts logging nor waits for the
// server mode again.
void prepareProcessOnce(uv_loop_t* pLoop, const char* pBusName) {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    const char* shortName = shortModuleName(pBusName);
    DLK_InitLOG(shortName, 0, 1);
    DLK_EnableLogLevel(31, 1);
    DLK_RunLogService();
    DLK_LOG(LOG_Info, "%s Ver:%s (Build: %s %s  GCC Ver:%s) With %d(bits) OS\n", shortName,
            GetCurrentVersion(), __DATE__, __TIME__, kCompilerVersion,
            static_cast<int>(sizeof(void*) * 8));
    if (!readConfigurationOnce()) {
        DLK_LOGW("%s is not a whole number from 1 to 1024: libuv's work queue keeps 4 threads\n",
                 dlk::kWorkThreadsKey);
    }
    const int mode = settleServerMode();
    SetCurrentServerMode(mode);
    DumpCurServerAddr("Default");
    startDebugFlagCheck(pLoop);
}

// Set once a start-up succeeded: the name is then this process's for good.
bool g_started = false;

}  // namespace

void DBusDeameonCb(int modId, int status) noexcept {
    const char* name = ModuleNameToString(modId);
    if (name == nullptr) name = "";
    if (status == 0) {
        DLK_LOGI("Daemon %s(%d) Msg: [%s]\n", name, modId, "Connect");
        if (modId == MODULE_CONTROLLER) dlk::bus::onControllerJoined();
        return;
    }
    DLK_LOGE("Daemon %s(%d) Msg: [%s]\n", name, modId, "Disconnect");
    if (modId == 0 && g_EnHBLExit.load() != 0) sleep(1);
}

int setHblAutoExit(int enable) noexcept {
    const int value = enable != 0 ? 1 : 0;
    g_EnHBLExit.store(value);
    return value;
}

int withLibuvCfgInit(void* pConfig, const char* pModName) noexcept {
    CfgGlobalEnvInit(pConfig, pModName);
    if (pConfig == nullptr) return -1;
    g_LibuvDBusParam.pConfig = pConfig;
    return 0;
}

DBusConnection* withLibuvInit(uv_loop_t* pLoop, const char* pBusName, OnDBusMsgCb pOnMsgCb,
                              OnKeyEventCb pOnKeyEventCb, int* pErrno) noexcept {
    g_LibuvDBusParam = LibuvDBusParam{};
    if (const ModuleInfo* row = findModuleByBusName(pBusName)) {
        g_LibuvDBusParam.modId = row->modId;
        g_LibuvDBusParam.pBusName = row->pBusName;
        g_LibuvDBusParam.pObjPath = row->pObjPath;
    }
    clearWorkDayTable();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (pLoop == nullptr || pBusName == nullptr) {
        if (pErrno != nullptr) *pErrno = -1;
        DLK_LOGE_BEFORE_LOGGING("Input params error: pLoop = %p, pBusName = %p, pErrno = %p\n",
                                static_cast<void*>(pLoop), static_cast<const void*>(pBusName),
                                static_cast<void*>(pErrno));
        return nullptr;
    }
    if (refuseUnservableName(pBusName)) {
        if (pErrno != nullptr) *pErrno = -1;
        return nullptr;
    }
    // pErrno is required, but a caller without one must not crash on a
    // later failure: the code then goes nowhere.
    int unused = 0;
    if (pErrno == nullptr) pErrno = &unused;
    // Room for the transfers' descriptors while growing the table is cheap:
    // before the first thread starts (see the header).
    if (dlk::singleThreaded()) dlk::reserveDescriptorTable(dlk::kStartupDescriptors);
    readConfigurationOnce();
    // libcurl's global set-up runs beside the steps up to the transfer
    // engine's start, which takes it over; whatever way start-up ends, it
    // has finished when this returns.
    dlk::net::beginCurlGlobalInit();
    struct CurlInitSettled {
        ~CurlInitSettled() { dlk::net::dropCurlGlobalInit(); }
    } curlInitSettled;
    // So does the connection to the bus, taken at its turn below.
    BusConnectAhead connectAhead;
    setLoopThread();
    prepareProcessOnce(pLoop, pBusName);
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    ScopedError err;
    ConnectionPtr conn = connectAhead.take(err.get());
    if (err.isSet() || conn == nullptr) {
        DLK_LOGE("dbus: Could not acquire the session bus\n");
        *pErrno = -3;
        return nullptr;
    }
    const int reply =
        dbus_bus_request_name(conn.get(), pBusName, DBUS_NAME_FLAG_REPLACE_EXISTING, err.get());
    if (err.isSet() || reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        // Why, in words: a name the daemon's policy refuses to this process
        // (AccessDenied) is a set-up matter, not another process's.
        if (err.isSet() && dbus_error_has_name(err.get(), DBUS_ERROR_ACCESS_DENIED)) {
            DLK_LOGE(
                "dbus: Could not request dbus name %s: the bus's policy does not let this "
                "process own it (AccessDenied: %s)\n",
                pBusName, err.message());
        } else if (err.isSet()) {
            DLK_LOGE("dbus: Could not request dbus name %s: %s\n", pBusName, err.message());
        } else {
            DLK_LOGE("dbus: Could not request dbus name %s: %s\n", pBusName,
                     reply == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER
                         ? "this process owns it already"
                         : "another process owns it and allows no replacement");
        }
        // A request the daemon queued (the holder allows no replacement)
        // would make this process the owner once the holder leaves: an owner
        // without a filter, in which every message to the module vanishes.
        // Whatever the daemon holds for this request goes; a name that an
        // earlier successful start-up owns stays.
        if (reply != DBUS_REQUEST_NAME_REPLY_EXISTS &&
            !(reply == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER && g_started)) {
            releaseNameRequest(conn.get(), pBusName);
        }
        *pErrno = -5;
        return nullptr;
    }
    // The sender check needs the owners before the first message is taken.
    if (!initOwnerCache(conn.get())) return failAfterName(conn.get(), pBusName, -8, pErrno);
    if (int rc = installWatchAndTimeoutAdapters(conn.get(), pLoop); rc != 0) {
        return failAfterAdapters(conn.get(), pBusName, rc, pErrno);
    }
    if (!installWakeup(conn.get(), pLoop)) {
        return failAfterAdapters(conn.get(), pBusName, -6, pErrno);
    }
    char rule[1024];
    std::snprintf(rule, sizeof rule, "type='signal', interface='%s'", kInterface);
    err.reset();
    dbus_bus_add_match(conn.get(), rule, err.get());
    if (err.isSet()) {
        DLK_LOGE("dbus_bus_add_match [%s] error: %s\n", kInterface, err.message());
        return failAfterAdapters(conn.get(), pBusName, -8, pErrno);
    }
    configurePollQueue();
    if (int rc = addMessageFilter(conn.get(), pLoop); rc != 0) {
        return failAfterAdapters(conn.get(), pBusName, rc, pErrno);
    }
    startIdle(conn.get(), pLoop);
    if (pOnKeyEventCb != nullptr) {
        g_LibuvDBusParam.pOnKeyEventCb = pOnKeyEventCb;
        startKeyReader(pLoop);
    }
    // From here on the connection lives as long as the process.
    DBusConnection* connection = conn.release();
    g_started = true;
    installExitFlush(connection);
    g_LibuvDBusParam.pLoop = pLoop;
    g_LibuvDBusParam.pLoopAlias = pLoop;
    g_LibuvDBusParam.pConnection = connection;
    g_LibuvDBusParam.pOnMsgCb = pOnMsgCb;
    g_LibuvDBusParam.pOnDaemonCb = [](int modId, int status) { DBusDeameonCb(modId, status); };
    // The work queue's threads start once the name is owned: started
    // earlier, their creation competes with the join for the process's
    // memory map and the scheduler.
    adoptWorkQueueThreads();
    HeartDaemonInit(g_LibuvDBusParam.modId, kHeartbeatTimeout,
                    [](int modId, int status) { DBusDeameonCb(modId, status); });
    InetInit();
    EvpSystemInit();
    startServiceNotify(pLoop);
    return connection;
}

void runUvLoop() noexcept {
    uv_loop_t* loop = g_LibuvDBusParam.pLoop;
    if (loop == nullptr) {
        DLK_LOGE("RunUVLoop called before a successful start-up\n");
        return;
    }
    for (;;) {
        if (uv_run(loop, UV_RUN_ONCE) == 0) uv_run(loop, UV_RUN_NOWAIT);
    }
}

}  // namespace dlk::bus
