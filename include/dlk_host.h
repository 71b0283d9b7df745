/*
 * dlk_host.h - the host services a module process supplies to the library.
 *
 * The library declares these functions and calls them; it links without
 * them. A module links libdlk-host (the reference host, configured from one
 * JSON file) or provides its own.
 *
 * Contract for the whole family:
 *  - Heap texts and structures returned here are released by the caller
 *    with the C library's free; other texts are host-owned and stay valid
 *    for the life of the process.
 *  - Functions returning int use 0 for success unless said otherwise.
 *  - Every function may be called from any thread.
 *
 * Structure types of Struct2Json / Json2Struct, and the JSON of each (the
 * reference host's field names):
 *   8  WorkDayTable   {"holidayDBSynced":0|1, "year":N, "dayFlags":[366 numbers,
 *                     or 365 for a common year: day 366 then reads as 0]}
 *   12 LogConfigMsg   {"type":N, "value":N, "param":N}
 *   13 WifiConnStatus {"connected":N}
 * Numbers are integral; every field is required. The flag argument of both
 * functions is accepted and ignored. *pErr (may be NULL): 0 usable, -1 NULL
 * argument or unknown type, -2 not a JSON object, -3 a field missing or of
 * the wrong type, -4 a value out of range, -5 out of memory.
 */
#ifndef DLK_HOST_H
#define DLK_HOST_H

#include <stdint.h>

#include "dlk_bus.h"
#include "dlk_export.h"
#include "dlk_log.h"

DLK_BEGIN_DECLS

enum { HOST_STRUCT_WORKDAY = 8, HOST_STRUCT_LOGCONFIG = 12, HOST_STRUCT_WIFISTATUS = 13 };

/* Server address kinds of GetCurServerAddr. */
enum { HOST_SERVER_LOG_UPLOAD = 4 };

/* One skin resource item as SkinsItemById hands it out. */
typedef struct {
    int resType;
    const char* pVersion;
    const char* pKeyName;
    const char* pLocation;
    const char* pMd5;
} SkinItem;

/* Heartbeat callback handed to HeartDaemonInit: status 0 connect,
 * non-zero disconnect. */
typedef void (*HeartDaemonCb)(int modId, int status);

/* (Re)loads the configuration; the first call of start-up. 0 read, -1 no
 * file, -2 not a JSON object (then every lookup answers its default). */
DLK_API int CfgFileInit(void) DLK_NOEXCEPT;
/* Global environment; pConfig is handed back through DBusWithLibuvCfgInit. */
DLK_API int CfgGlobalEnvInit(void* pConfig, const char* pModName) DLK_NOEXCEPT;
/* The value under a dotted key ("Global.Log.Level" names
 * {"Global":{"Log":{"Level":N}}}), else defValue; *pErr (may be NULL) 0 when
 * the value is valid, -1 when missing, -2 when not an integral int. */
DLK_API int CfgGetIntValueV1(const char* pKey, int defValue, int* pErr) DLK_NOEXCEPT;
DLK_API int CfgGetIntValueV2(const char* pKey, int defValue, int* pErr) DLK_NOEXCEPT;
/* The value, or the default. */
DLK_API int CfgGetIntValue(const char* pKey, int defValue) DLK_NOEXCEPT;
DLK_API int CfgGetBoolValue(const char* pKey, int defValue) DLK_NOEXCEPT;
/* Host-owned text (never freed by the caller), or the default. */
DLK_API const char* CfgGetStringValue(const char* pKey, const char* pDefValue) DLK_NOEXCEPT;

DLK_API int SetCurrentServerMode(int mode) DLK_NOEXCEPT;
DLK_API int DumpCurServerAddr(const char* pTag) DLK_NOEXCEPT;
/* URL text for a server kind (HOST_SERVER_*); host-owned; NULL when none
 * is configured. */
DLK_API const char* GetCurServerAddr(int kind) DLK_NOEXCEPT;

/* Starts the heartbeat daemon once (timeoutMs in milliseconds); cb is called
 * from the daemon's thread, never under a lock HeartDaemonUpgrade takes. */
DLK_API int HeartDaemonInit(uint32_t modId, int timeoutMs, HeartDaemonCb cb) DLK_NOEXCEPT;
/* Marks a module as seen now. */
DLK_API int HeartDaemonUpgrade(int modId) DLK_NOEXCEPT;
DLK_API const char* ModuleNameToString(int modId) DLK_NOEXCEPT;
/* Takes a configuration message (bus commands 0x0900-0x0905). */
DLK_API int OnCfgMsgProcess(uint32_t srcModule, uint32_t busCmd, const char* pMsg) DLK_NOEXCEPT;
DLK_API int EvpSystemInit(void) DLK_NOEXCEPT;

DLK_API const char* GetCurrentVersion(void) DLK_NOEXCEPT;
DLK_API const char* GetCpuChipId(void) DLK_NOEXCEPT;
DLK_API const char* GetCpuSerial(void) DLK_NOEXCEPT;

/* Runs a command; *pResult = heap text of its output (caller frees) or NULL
 * when it wrote nothing or could not start. *pResult must be NULL on entry.
 * Returns the command's exit status, -1 when it could not run. */
DLK_API int GetShellExecResult(const char* pCmd, char** pResult) DLK_NOEXCEPT;
DLK_API uint64_t GetPartitionFreeSize(const char* pPath) DLK_NOEXCEPT;
/* The destination is a full copy when this returns 0 (negative on error,
 * and then the destination is untouched). */
DLK_API int CopyFile(const char* pSrc, const char* pDst) DLK_NOEXCEPT;
/* gzip archive of pSrc at pDst; 0 when written, negative with no partial
 * archive left otherwise. */
DLK_API int GZipFileCompress(const char* pSrc, const char* pDst) DLK_NOEXCEPT;
/* Heap text of the file's MD5 in lower-case hex (caller frees), or NULL. */
DLK_API char* EvpMD5HashFile(const char* pPath) DLK_NOEXCEPT;

/* Heap JSON text (caller frees) or NULL; *pErr 0 when usable. */
DLK_API char* Struct2Json(void* pStruct, int type, int flag, int* pErr) DLK_NOEXCEPT;
/* Heap structure (caller frees) or NULL; *pErr 0 when usable. */
DLK_API void* Json2Struct(const char* pJson, int type, int flag, int* pErr) DLK_NOEXCEPT;

/* n + 1 for n skin items (ids 1..n), 0 when there are none. */
DLK_API unsigned int SkinsDefaultSize(void) DLK_NOEXCEPT;
/* The item with this id, or NULL; host-owned, valid for the process's life. */
DLK_API SkinItem* SkinsItemById(int id) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_HOST_H */
