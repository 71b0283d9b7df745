#include "log/log_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/library_log.h"
#include "dlk_bus.h"
#include "dlk_host.h"
#include "log/log_backup.h"
#include "log/log_console_sink.h"
#include "log/log_file.h"
#include "log/log_line.h"
#include "log/log_queue.h"
#include "log/log_state.h"
#include "log/log_udp.h"

namespace dlk::log {

namespace {

constexpr const char* kLogDir = ".";

// Global.Log.KeepPrevious as DLK_InitLOG read it (the output thread keeps
// its own copy, set with setKeepPrevious).
bool g_keepPreviousSetting = true;

// Copies at most cap - 1 characters and the NUL.
void copyTruncated(char* dst, std::size_t cap, const char* src) {
    std::size_t n = std::strlen(src);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// procName: the base name of the executable, or the tag when the link
// cannot be read.
void identifyProcess(const char* tag) {
    char link[257];
    ssize_t n = ::readlink("/proc/self/exe", link, 256);
    const char* name = tag != nullptr ? tag : "";
    if (n >= 0) {
        link[n] = '\0';
        const char* slash = std::strrchr(link, '/');
        name = slash != nullptr ? slash + 1 : link;
    }
    copyTruncated(g_LogProcessInfo.procName, sizeof g_LogProcessInfo.procName, name);
}

// The UDP collector from the configuration: base port plus this module's
// id, so every module's datagrams arrive on a port of their own.
void __getCfgFromCfgFile() {
    int port = CfgGetIntValue("Global.Log.LogToUDPServer.UdpBasePort", 10000) +
               static_cast<int>(DBusLibGetModName());
    udpCloseSocket();
    const char* ip = CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr);
    DLK_LOGD("UDP Ipaddr = %s, port = %d\n", ip != nullptr ? ip : "(null)", port);
    if (ip == nullptr) return;
    in_addr addr{};
    if (inet_pton(AF_INET, ip, &addr) != 1) {
        // Not a dotted IPv4 address: nothing is sent, rather than sending
        // every line to the broadcast address that inet_addr makes of it.
        DLK_LOGE("UDP Ipaddr Invalid: %s, UDP Output Off\n", ip);
        return;
    }
    udpSetTarget(addr.s_addr, htons(static_cast<std::uint16_t>(port & 0xFFFF)));
}

// Global.Log.Color: "auto" (the default), "always" or "never", in any case;
// another value is told and taken as "auto".
ColourMode readColourMode() {
    const char* value = CfgGetStringValue("Global.Log.Color", "auto");
    if (value == nullptr || strcasecmp(value, "auto") == 0) return ColourMode::kAuto;
    if (strcasecmp(value, "always") == 0) return ColourMode::kAlways;
    if (strcasecmp(value, "never") == 0) return ColourMode::kNever;
    DLK_LOGE("Global.Log.Color Invalid: %.64s, auto Used\n", value);
    return ColourMode::kAuto;
}

void readConfiguration(int enable) {
    g_bEnableLog.store(CfgGetBoolValue("Global.Log.Enable", enable));
    g_iMinLevel.store(CfgGetIntValue("Global.Log.Level", g_iMinLevel.load()));
    g_bEnMailBackup.store(CfgGetBoolValue("Global.Log.LogToEMail.Enable", g_bEnMailBackup.load()));
    // The mail address is a setting without a built-in value; nothing here
    // keeps it.
    (void)CfgGetStringValue("Global.Log.LogToEMail.EMail", nullptr);
    g_bEnLogToFile.store(CfgGetBoolValue("Global.Log.LogToFile", g_bEnLogToFile.load()));
    g_bEnLogToServer.store(CfgGetBoolValue("Global.Log.LogToServer", g_bEnLogToServer.load()));
    if (CfgGetBoolValue("Global.Log.LogToUDPServer.Enable", 0)) __getCfgFromCfgFile();
    // Added by this library; read after the keys of the original order.
    int limit =
        CfgGetIntValue("Global.Log.QueueLimitBytes", static_cast<int>(kDefaultQueueLimitBytes));
    setQueueLimit(limit > 0 ? static_cast<std::size_t>(limit) : kDefaultQueueLimitBytes);
    g_keepPreviousSetting = CfgGetBoolValue("Global.Log.KeepPrevious", 1) != 0;
    setKeepPrevious(g_keepPreviousSetting);
    setColourMode(readColourMode());
}

// The MAC field is filled by the first upload that sends the form (its
// command is a shell pipeline that start-up need not wait for), the chip id
// and serial fields by readHostIdentity.
void fillUploadIdentity() {
    setPostValue(g_PostLogParams[kPostVersion], GetCurrentVersion());
    char build[64];
    std::snprintf(build, sizeof build, "Build: %s %s", __DATE__, __TIME__);
    setPostValue(g_PostLogParams[kPostBuildTime], build);
    if (g_pLogParamsArray == nullptr) {
        for (int i = 0; i + 1 < kPostFieldCount; ++i) {
            g_PostLogParams[i].pNext = &g_PostLogParams[i + 1];
        }
        g_PostLogParams[kPostFieldCount - 1].pNext = nullptr;
        g_pLogParamsArray = &g_PostLogParams[0];
    }
}

std::mutex g_identityLock;
bool g_identityRead = false;  // guarded by g_identityLock

// Called with g_logFileLock held, after g_LogProcessInfo was cleared.
void forgetHostIdentity() {
    std::lock_guard guard(g_identityLock);
    g_identityRead = false;
}

}  // namespace

void readHostIdentity() noexcept {
    std::lock_guard guard(g_identityLock);
    if (g_identityRead) return;
    g_LogProcessInfo.pCpuId = GetCpuChipId();
    g_LogProcessInfo.pCpuSerial = GetCpuSerial();
    setPostValue(g_PostLogParams[kPostCpuId], g_LogProcessInfo.pCpuId);
    setPostValue(g_PostLogParams[kPostSerialNumber], g_LogProcessInfo.pCpuSerial);
    g_identityRead = true;
}

void initLog(const char* tag, int enable) noexcept {
    try {
        udpZeroAddress();
        {
            // Held so that a repeated call never pulls the file away from
            // an output thread that is writing it.
            std::lock_guard fileLock(g_logFileLock);
            g_LogRdPos.store(0);
            if (g_LogProcessInfo.pLogFile != nullptr) std::fclose(g_LogProcessInfo.pLogFile);
            std::memset(&g_LogProcessInfo, 0, sizeof g_LogProcessInfo);
            g_LogProcessInfo.pid = static_cast<int>(::getpid());
            identifyProcess(tag);
            forgetHostIdentity();
            std::string path = std::string(kLogDir) + "/" + g_LogProcessInfo.procName + "_" +
                               std::to_string(g_LogProcessInfo.pid) + ".log";
            copyTruncated(g_LogProcessInfo.logPath, sizeof g_LogProcessInfo.logPath, path.c_str());
        }
        const char* noColour = std::getenv("NO_COLOR");
        setConsoleColours(noColour == nullptr || noColour[0] == '\0');
        g_bEnableLog.store(enable);
        // Read before the file is opened: Global.Log.KeepPrevious decides
        // what is kept of the earlier runs.
        readConfiguration(enable);
        {
            std::lock_guard fileLock(g_logFileLock);
            // Earlier runs' files go (the newest ended run's log is kept as
            // the previous log) before the new file is opened, so the new
            // one survives; a running instance keeps its own.
            removeLeftovers(kLogDir, g_LogProcessInfo.procName, g_keepPreviousSetting);
            openLogFile();
            // Mail backups an ended run could not send wait for this one.
            adoptLeftoverBackups(AT_FDCWD, g_LogProcessInfo.procName);
        }
        fillUploadIdentity();
        styleConsole();  // a console taken before this call follows the new settings
    } catch (...) {
    }
}

void upgradeConfigure(const LogConfigMsg* msg) noexcept {
    if (msg == nullptr) return;
    const int value = msg->value;
    const int param = msg->param;
    switch (msg->type) {
        case 0:
            g_bEnableLog.store(value);
            break;
        case 1:
            if (value != 0) {
                g_bEnLogToFile.store(1);
            } else {
                g_bEnLogToFile.store(0);
                g_bEnMailBackup.store(0);
            }
            break;
        case 2:
            g_bEnMailBackup.store(value);
            break;
        case 3:
            if (param != 0) {
                g_iMinLevel.fetch_or(value);
            } else if (value != 0) {
                g_iMinLevel.fetch_and(~value);
            } else {
                g_iMinLevel.store(LOG_Fatal | LOG_Error | LOG_Devp);
            }
            break;
        case 4:
            if (value != 0) {
                udpSetTarget(static_cast<std::uint32_t>(value),
                             htons(static_cast<std::uint16_t>(param & 0xFFFF)));
            } else {
                udpClear();
            }
            break;
        case 5:
            g_bEnLogToServer.store(value);
            break;
        default:
            break;
    }
}

}  // namespace dlk::log
