// Process-wide state of the log service, shared by the front end, the output
// thread, the configuration and the backup and upload parts.
//
// The settings are single integers that any thread may read or change at any
// time; they are atomics with relaxed ordering, so a change applies to the
// records handled after the other threads observe it, exactly as with plain
// integers, but without a data race.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "dlk_log.h"

namespace dlk::log {

// The identity of this process and its log file, cleared and filled by
// DLK_InitLOG. pLogFile and logPath are guarded by g_logFileLock once the
// output thread runs; pCpuId and pCpuSerial are null until
// readHostIdentity (log_config.h) fills them; the other fields do not
// change after DLK_InitLOG.
struct LogProcessInfo {
    int pid;
    const char* pCpuId;      // host-owned, kept for the life of the process
    const char* pCpuSerial;  // host-owned, kept for the life of the process
    char procName[256];      // base name of the executable
    char logPath[256];       // "./procName_pid.log"
    FILE* pLogFile;          // the open log file, or null
};

extern LogProcessInfo g_LogProcessInfo;
extern std::mutex g_logFileLock;

// Gate and sink settings (initial values as at load).
extern std::atomic<int> g_bEnableLog;      // 0
extern std::atomic<int> g_iMinLevel;       // 0x11F; a mask
extern std::atomic<int> g_bEnLogToFile;    // 1
extern std::atomic<int> g_bEnMailBackup;   // 0
extern std::atomic<int> g_bEnLogToServer;  // 1

// Count of records taken from the queue since DLK_InitLOG; batches end on
// its multiples of 100. Written only by the output thread.
extern std::atomic<std::uint32_t> g_LogRdPos;

// Thread ids of the output thread and (when started) the backup worker.
extern pthread_t g_logThreadId;
extern pthread_t g_backupThreadId;

// The log upload form: seven fields whose names are fixed at load.
// DLK_InitLOG fills the identity fields and chains them once into
// g_pLogParamsArray (head = g_PostLogParams[0]); the upload fills
// Datetime and content on each call.
enum PostLogField : int {
    kPostCpuId = 0,
    kPostMac,
    kPostVersion,
    kPostBuildTime,
    kPostSerialNumber,
    kPostDatetime,
    kPostContent,
    kPostFieldCount
};
extern HttpPostParam g_PostLogParams[kPostFieldCount];
extern HttpPostParam* g_pLogParamsArray;

// Copies text into a form value, truncated to 1023 characters (null: empty).
void setPostValue(HttpPostParam& field, const char* text) noexcept;

}  // namespace dlk::log
