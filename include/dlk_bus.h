/*
 * dlk_bus.h - the message bus between modules.
 *
 * Contract for the whole family:
 *  - Results are int codes: 0 for success, negative for failure. Calls that
 *    return a pointer report their cause through an int out-parameter.
 *  - A null D-Bus connection argument means the module's own connection.
 *  - A null text is sent as the empty string.
 *  - Texts handed to callbacks live only for the duration of the call; a
 *    BusMessage returned by DBusGetMessage belongs to the caller until
 *    DBusMsgCleanup.
 *  - Start-up and RunUVLoop belong to the module's loop thread; the send
 *    calls, DBusGetMessage and CurrentIsWorkDay may be called from any thread.
 *  - No function here throws or aborts on bad input from the bus.
 */
#ifndef DLK_BUS_H
#define DLK_BUS_H

#include <stdint.h>

#include "dlk_export.h"

DLK_BEGIN_DECLS

/* The loop and connection types of libuv and libdbus, declared here so that
 * this header needs neither library's headers (the same typedefs as theirs;
 * C11 and C++ both accept the repetition). */
typedef struct uv_loop_s uv_loop_t;
typedef struct DBusConnection DBusConnection;

/* A text longer than this many bytes is never sent nor delivered. */
#define DBUS_MSG_MAX_PAD_SIZE (0x1FFFFF)

/* DBusSendToCommand and its JSON forms: the destination module is not
 * running (nobody owns its bus name), so nothing was sent. */
#define DLK_BUS_NOT_RUNNING (-13)

/* Every send call: the connection given is neither NULL nor the module's
 * own. Its messages would carry a sender that owns no module's name, which
 * every receiver drops, so nothing was sent. */
#define DLK_BUS_NOT_OWN_CONNECTION (-14)

/* The module's number, equal to its row of the module table (0..23). A
 * module's bit in a destination mask is (1u << ModuleId). */
typedef uint32_t ModuleId;

enum {
    MODULE_CONTROLLER = 0,
    MODULE_ALARM = 1,
    MODULE_CALL = 2,
    MODULE_VOICE_ENGINE = 3,
    MODULE_PLAYER = 4,
    MODULE_CONFIG = 5,
    MODULE_OTA = 6,
    MODULE_WIFI = 7,
    MODULE_BT = 8,
    MODULE_KPLAYER = 9,
    MODULE_KPLAYER_TEST = 10,
    MODULE_SPLAYER = 11,
    MODULE_SPLAYER_TEST = 12,
    MODULE_LIGHT_MCU = 13,
    MODULE_BLUKC = 14,
    MODULE_BLUEKC_TEST = 15,
    MODULE_MANUFACTURE = 16,
    MODULE_BTDEMO = 17,
    MODULE_SKINS = 18,
    MODULE_LOGCTRL = 19,
    MODULE_WIRELESS_TEST = 20,
    MODULE_WIRELESS_TEST_DEMO = 21,
    MODULE_MANUFACTURE_CONTROLLER = 22,
    MODULE_WIFI_DEMO = 23,
    MODULE_MAX = 24
};

/* One row of the module table. */
typedef struct {
    uint32_t modId;
    const char* pObjPath;
    const char* pBusName;
} ModuleInfo;

/* A received message as module code sees it. */
typedef struct {
    uint32_t srcModule;   /* ModuleId of the sender */
    uint32_t dstMask;     /* destination mask; 0xFFFFFFFF for a broadcast */
    uint32_t busCmd;      /* command number */
    uint32_t msgSize;     /* length of the text that arrived, in bytes, without
                           * the NUL (never a length the sender merely claimed) */
    uint64_t reserved;    /* always 0 */
    char* pMsg;           /* NUL-terminated text */
    uint32_t isBroadcast; /* 1 broadcast, 0 unicast command */
} BusMessage;

/* Message callback: (loop, connection, message). The result is ignored. */
typedef int (*OnDBusMsgCb)(uv_loop_t* pLoop, DBusConnection* pConn, BusMessage* pMsg);
/* Key-event callback: the type, code and value of one Linux input event. */
typedef void (*OnKeyEventCb)(uint16_t type, uint16_t code, int32_t value);
/* Heartbeat callback: (module, status); status 0 connect, non-zero disconnect. */
typedef void (*OnDaemonCb)(int modId, int status);

/* The process-wide runtime record filled by start-up. */
typedef struct {
    uv_loop_t* pLoop;
    uv_loop_t* pLoopAlias;
    DBusConnection* pConnection;
    uint32_t modId;
    const char* pBusName;
    const char* pObjPath;
    OnDBusMsgCb pOnMsgCb;
    OnKeyEventCb pOnKeyEventCb;
    OnDaemonCb pOnDaemonCb;
    void* pConfig;
} LibuvDBusParam;

/* One year of work-day flags (host structure type 8). */
typedef struct {
    uint32_t holidayDBSynced; /* 0 until a table was received, then 1 */
    int32_t year;             /* full year in a stored table; years since 1900 in a request */
    uint8_t dayFlags[366];    /* index tm_yday; 0 work day, other values day off */
} WorkDayTable;

/* Wi-Fi status broadcast record (host structure type 13). */
typedef struct {
    int32_t connected; /* non-zero: connected */
} WifiConnStatus;

/* Result callback of DBusJsonSendToCommandAsync; runs on a libuv worker
 * thread (in every case) with 0, a send code or the converter's error. */
typedef void (*OnDBusSendResultCb)(int result);

/* ---- Start-up and loop ---------------------------------------------------
 * DBusWithLibuvInit joins the bus as pBusName (one of the module table's
 * names) and drives the connection from pLoop. Call it once, on the thread
 * that will run the loop, then call RunUVLoop. pOnMsgCb NULL selects polled
 * delivery (DBusGetMessage); pOnKeyEventCb non-NULL starts the key reader.
 * Returns the connection, or NULL with *pErrno set to:
 *   -1 pLoop or pBusName NULL (nothing written when pErrno is NULL), or
 *      pBusName not a valid D-Bus name or not one of the module table's
 *      names; nothing is acquired then. These refusals come before logging
 *      runs: their one error line waits in the log queue and is written
 *      once logging runs.
 *   -3 no session bus
 *   -5 the name is owned by another process that allows no replacement;
 *      the refused request is withdrawn from the daemon's queue, so a
 *      later call (a retry once the old instance has gone) can own it.
 *      A retry keeps configuration, logging, the banner and the server
 *      mode from the first try and runs the bus steps again.
 *   -6/-7 watch/timeout functions refused   -8 match rule refused
 *   -9 filter refused
 * *pErrno is never written on success. reserved is ignored. */
DLK_API DBusConnection* DBusWithLibuvInit(uv_loop_t* pLoop, const char* pBusName,
                                          OnDBusMsgCb pOnMsgCb, void* reserved,
                                          OnKeyEventCb pOnKeyEventCb, int* pErrno) DLK_NOEXCEPT;
/* Forwards both arguments to the host's CfgGlobalEnvInit, then keeps pConfig
 * in the runtime record: -1 when pConfig is NULL, else 0. Start-up clears the
 * record, so call this after DBusWithLibuvInit. */
DLK_API int DBusWithLibuvCfgInit(void* pConfig, const char* pModName) DLK_NOEXCEPT;
/* Runs the module's loop for ever after a successful start-up; before one it
 * logs an error and returns. */
DLK_API void RunUVLoop(void) DLK_NOEXCEPT;
/* Non-zero: a lost controller heartbeat pauses the heartbeat thread 1 s.
 * Returns the new value (1 or 0). */
DLK_API int SetHBLAutoExit(int enable) DLK_NOEXCEPT;
/* The server mode reported by the local service on 127.0.0.1:1705, or
 * defaultMode; *pErr (may be NULL) 0, -2 (no output) or -1013 (not a number,
 * or a number outside the range of int). */
DLK_API int GetServerModeFromCC(int defaultMode, int* pErr) DLK_NOEXCEPT;

/* ---- Sending (any thread) ------------------------------------------------
 * 0 handed to the connection; -1 unicast text over DBUS_MSG_MAX_PAD_SIZE;
 * -10 message not built (unicast: destination not in the module table;
 * broadcast: this module has no object path; either: text not UTF-8);
 * -11 not accepted by the connection (or no connection yet); -12 broadcast
 * text over DBUS_MSG_MAX_PAD_SIZE; -13 (DLK_BUS_NOT_RUNNING) unicast to a
 * module that is not running: its name has no owner on the bus, asked of
 * the bus daemon when the module's own record of owners shows none (one
 * round trip then, waiting at most 100 ms; without an answer the message
 * is sent); -14 (DLK_BUS_NOT_OWN_CONNECTION) a connection other than NULL
 * or the module's own was given. The text is not copied before libdbus
 * copies it into the message (no -20 for want of a copy). The JSON variants
 * return the converter's error when it reports one (nothing is sent then).
 * Every successful send pauses the calling thread 100 us. */
DLK_API int DBusSendToCommand(DBusConnection* pConnection, const char* pBusName, uint32_t busCmd,
                              const char* pMsg) DLK_NOEXCEPT;
DLK_API int DBusBoardcastCommand(DBusConnection* pConnection, uint32_t dstMask, uint32_t busCmd,
                                 const char* pMsg) DLK_NOEXCEPT;
DLK_API int DBusJsonSendToCommand(DBusConnection* pConnection, const char* pBusName,
                                  uint32_t busCmd, uint32_t typeId, void* pStruct,
                                  int convFlag) DLK_NOEXCEPT;
DLK_API int DBusJsonBoardcastCommand(DBusConnection* pConnection, uint32_t dstMask, uint32_t busCmd,
                                     uint32_t typeId, void* pStruct, int convFlag) DLK_NOEXCEPT;
/* Copies dataSize bytes of pStruct, converts and sends them on a libuv
 * worker and calls pOnResultCb there with the unicast's code. Always 0;
 * without pOnResultCb nothing happens. pBusName must stay valid until the
 * callback ran (the module table's names and string constants do).
 * pOnResultCb always runs on a worker of libuv's work queue, never inside
 * this call and never on the loop thread, whatever the outcome: also -20
 * (no memory) and -11 (no loop yet: a call before start-up) come from a
 * worker, so the caller may hold a lock that its callback takes. */
DLK_API int DBusJsonSendToCommandAsync(DBusConnection* pConnection, const char* pBusName,
                                       uint32_t busCmd, uint32_t typeId, void* pStruct,
                                       int dataSize, OnDBusSendResultCb pOnResultCb,
                                       int convFlag) DLK_NOEXCEPT;

/* ---- Receiving ------------------------------------------------------------
 * Polled delivery: takes exactly one queued message per call. NULL when the
 * module has a callback, when nothing is queued, or when the message taken
 * was one the library consumes itself: call again. The library's own
 * actions run inside the fetch that took them, one at a time and in arrival
 * order whatever the number of fetching threads. Release with
 * DBusMsgCleanup (NULL is ignored). */
DLK_API BusMessage* DBusGetMessage(void) DLK_NOEXCEPT;
DLK_API void DBusMsgCleanup(BusMessage* pMsg) DLK_NOEXCEPT;

/* ---- Work-day calendar (any thread) ---------------------------------------
 * year: years since 1900, <= 0 for this year; day: 0-based day of the year,
 * < 0 for today. 1 work day, 0 day off, -1 day > 365, -31 no table held
 * yet, -2 no table held for that year (both of the latter ask the
 * controller). The tables of this year and the next are held side by side,
 * so once the next year's table has come both years are answered. */
DLK_API int CurrentIsWorkDay(int year, int day) DLK_NOEXCEPT;
/* 1 once a table from the controller was stored, else 0. */
DLK_API int IsHolidayDBSynced(void) DLK_NOEXCEPT;

/* The runtime record once start-up succeeded, else NULL. Read only. */
DLK_API LibuvDBusParam* DBusLibuvGetRuntime(void) DLK_NOEXCEPT;
/* This process's ModuleId (a number despite the name); 0 before start-up. */
DLK_API uint32_t DBusLibGetModName(void) DLK_NOEXCEPT;
/* The module's loop once start-up succeeded, else libuv's default loop. */
DLK_API uv_loop_t* GetDBusDefaultLoop(void) DLK_NOEXCEPT;
/* The Wi-Fi flag kept from the last status broadcast; 0 before any. */
DLK_API int GetCurrWIFIConnStatus(void) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_BUS_H */
