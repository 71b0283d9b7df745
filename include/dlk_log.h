/*
 * dlk_log.h - logging.
 *
 * Contract for the whole family:
 *  - Every call may be made from any thread and never fails visibly: a
 *    record that cannot be queued is dropped. Callers never perform output;
 *    one output thread writes the console, the log file and UDP datagrams.
 *  - Levels are bits (LogLevel); a record passes the gate when logging is
 *    enabled and (level & mask) != 0. DLK_LogRawString and
 *    DLK_LogStrWithoutPrint bypass the gate.
 *  - Returned strings are constants; nothing here needs freeing.
 */
#ifndef DLK_LOG_H
#define DLK_LOG_H

#include <stdint.h>

#include <netinet/in.h>

#include "dlk_export.h"

DLK_BEGIN_DECLS

typedef enum {
    LOG_Close = 0x0,
    LOG_Fatal = 0x1,
    LOG_Error = 0x2,
    LOG_Warn = 0x4,
    LOG_Debug = 0x8,
    LOG_Info = 0x10,
    LOG_Test = 0x20,
    LOG_Call = 0x40,
    LOG_Devp = 0x80,
    LOG_Step = 0x100,
    LOG_Unknown = 0x200,
    LOG_All = -1 /* every bit: 0xFFFFFFFF */
} LogLevel;

/* A log-control record (host structure type 12, bus command 0xF300). */
typedef struct {
    uint32_t type; /* 0 enable, 1 file, 2 mail backup, 3 mask, 4 UDP collector, 5 server upload */
    int value;     /* new value; for type 4 the IPv4 address in network order */
    int param;     /* type 3: add (non-zero) or remove; type 4: port (host order) */
} LogConfigMsg;

/* One text field of an upload form; a form is a chain of them. */
typedef struct HttpPostParam {
    char name[64];    /* NUL-terminated */
    char value[1024]; /* NUL-terminated, at most 1023 characters */
    struct HttpPostParam* pNext;
} HttpPostParam;

/* The UDP collector's address used by the output thread. */
DLK_API extern struct sockaddr_in g_logAddr;

/* Formatted, tagged (time stamp and level letter) and gated. */
DLK_API void DLK_LOG(int level, const char* fmt, ...) DLK_NOEXCEPT DLK_PRINTF(2, 3);
/* Formatted and gated, written as it stands (no time stamp, no letter). */
DLK_API void DLK_LOG_UNTAG(int level, const char* fmt, ...) DLK_NOEXCEPT DLK_PRINTF(2, 3);
/* The string unchanged, tagged, not gated. */
DLK_API void DLK_LogRawString(int level, const char* str) DLK_NOEXCEPT;
/* As DLK_LogRawString, but to the file and UDP only, never the console. */
DLK_API void DLK_LogStrWithoutPrint(int level, const char* str) DLK_NOEXCEPT;
/* enable > 0: mask |= levels; enable <= 0: mask &= ~levels. */
DLK_API void DLK_EnableLogLevel(int levels, int enable) DLK_NOEXCEPT;
DLK_API void DLK_EnableLogOut(void) DLK_NOEXCEPT;
DLK_API void DLK_DisableLogOut(void) DLK_NOEXCEPT;
/* The level's letter ("E", "W", ...), "?" for anything not a single level. */
DLK_API const char* LogLevelToStr(unsigned int level) DLK_NOEXCEPT;
/* The level's name ("LOG_Error", ...), "Unknown" for anything else. */
DLK_API const char* LogLeveToString(unsigned int level) DLK_NOEXCEPT;

/* Starts the output thread and the backup worker; result of the latter. */
DLK_API int DLK_RunLogService(void) DLK_NOEXCEPT;
/* Prepares logging for this process; once, before DLK_RunLogService. */
DLK_API void DLK_InitLOG(const char* tag, int reserved, int enable) DLK_NOEXCEPT;
/* Applies one log-control record at run time. */
DLK_API void UpgradLogConfigure(LogConfigMsg* msg) DLK_NOEXCEPT;
/* Packs the logs and uploads each archive, blocking; 0 when every archive
 * tried was uploaded, -29 when there was no archive, else the failure of the
 * last archive that failed. */
DLK_API int HttpPostLogFile(const char* content) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_LOG_H */
