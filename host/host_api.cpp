// The reference host's C entry points. Each one only translates arguments
// and results; the work is in dlk::host.
#include <openssl/crypto.h>

#include "common/c_boundary.h"
#include "dlk_host.h"
#include "host/config.h"
#include "host/file_ops.h"
#include "host/heartbeat.h"
#include "host/identity.h"
#include "host/server.h"
#include "host/skins.h"
#include "host/struct_json.h"

namespace h = dlk::host;

namespace {

// Shared by the three int getters; pErr may be null. A key holding the string "7" sets *pErr to
// kCfgWrongType and returns defValue, because text is not converted to a number.
int intValue(const char* pKey, int defValue, int* pErr) noexcept {
    return dlk::guarded(defValue, [&] {
        h::IntLookup r = h::configInt(pKey);
        if (pErr != nullptr) *pErr = r.err;
        return r.err == h::kCfgOk ? r.value : defValue;
    });
}

}  // namespace

extern "C" {

int CfgFileInit(void) noexcept {
    return dlk::guarded(-1, [] {
        const int rc = h::configLoad();
        // Runs whatever rc is, because a failed load also replaces the configuration, with an
        // empty table.
        h::skinsInvalidate();
        return rc;
    });
}

// Accepts and ignores both arguments and loads nothing; the configuration is read by CfgFileInit
// or by the first lookup.
int CfgGlobalEnvInit(void* /*pConfig*/, const char* /*pModName*/) noexcept { return 0; }

int CfgGetIntValueV1(const char* pKey, int defValue, int* pErr) noexcept {
    // Set before the lookup, so *pErr holds a defined value even if the lookup ends before storing
    // its own.
    if (pErr != nullptr) *pErr = h::kCfgMissing;
    return intValue(pKey, defValue, pErr);
}

// Gives the same results as CfgGetIntValueV1 for the same arguments.
int CfgGetIntValueV2(const char* pKey, int defValue, int* pErr) noexcept {
    if (pErr != nullptr) *pErr = h::kCfgMissing;
    return intValue(pKey, defValue, pErr);
}

// With no error output, a missing key, a wrong type and a stored number equal to defValue look the
// same to the caller.
int CfgGetIntValue(const char* pKey, int defValue) noexcept {
    return intValue(pKey, defValue, nullptr);
}

int CfgGetBoolValue(const char* pKey, int defValue) noexcept {
    return dlk::guarded(defValue, [&] {
        auto b = h::configBool(pKey);
        // A stored 2 comes back as 1, but defValue is passed through as given, so it can be
        // something other than 0 or 1.
        return b ? (*b ? 1 : 0) : defValue;
    });
}

// The result is either a text that lives as long as the process or the caller's own pDefValue
// pointer, so the caller must not free it and must keep the default alive while using it.
const char* CfgGetStringValue(const char* pKey, const char* pDefValue) noexcept {
    return dlk::guarded(pDefValue, [&] {
        const char* s = h::configString(pKey);
        return s != nullptr ? s : pDefValue;
    });
}

int SetCurrentServerMode(int mode) noexcept { return h::setServerMode(mode); }

int DumpCurServerAddr(const char* pTag) noexcept {
    return dlk::guarded(-1, [&] { return h::dumpServerAddr(pTag); });
}

const char* GetCurServerAddr(int kind) noexcept {
    return dlk::guarded(static_cast<const char*>(nullptr), [&] { return h::serverAddr(kind); });
}

// Also returns 0 when the daemon already runs; the new timeout and callback are then ignored.
int HeartDaemonInit(uint32_t modId, int timeoutMs, HeartDaemonCb cb) noexcept {
    return dlk::guarded(-1, [&] { return h::heartbeatInit(modId, timeoutMs, cb); });
}

// Only records the sighting: a connect is reported later from the daemon thread, not inside this
// call.
int HeartDaemonUpgrade(int modId) noexcept {
    return dlk::guarded(-1, [&] { return h::heartbeatUpgrade(modId); });
}

const char* ModuleNameToString(int modId) noexcept { return h::moduleName(modId); }

int OnCfgMsgProcess(uint32_t /*srcModule*/, uint32_t /*busCmd*/, const char* /*pMsg*/) noexcept {
    return 0;
}

// OpenSSL returns 1 for success, which becomes this API's 0.
int EvpSystemInit(void) noexcept { return OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : -1; }

const char* GetCurrentVersion(void) noexcept { return h::currentVersion(); }

const char* GetCpuChipId(void) noexcept {
    return dlk::guarded("unknown", [] { return h::cpuChipId(); });
}

const char* GetCpuSerial(void) noexcept {
    return dlk::guarded("unknown", [] { return h::cpuSerial(); });
}

// The command's own exit status is returned unchanged, so 1 comes from the command and -1 means it
// did not start or did not exit normally. The caller frees *pResult.
int GetShellExecResult(const char* pCmd, char** pResult) noexcept {
    return dlk::guarded(-1, [&] { return h::shellExec(pCmd, pResult); });
}

// A result of 0 can mean an error as well as a full file system.
uint64_t GetPartitionFreeSize(const char* pPath) noexcept { return h::partitionFreeSize(pPath); }

int CopyFile(const char* pSrc, const char* pDst) noexcept {
    // The copy allocates strings and a buffer, which can throw; an exception leaving a noexcept
    // function would end the process.
    return dlk::guarded(h::kFileIo, [&] { return h::copyFile(pSrc, pDst); });
}

int GZipFileCompress(const char* pSrc, const char* pDst) noexcept {
    return dlk::guarded(h::kFileIo, [&] { return h::gzipFile(pSrc, pDst); });
}

// The caller frees the text; null stands for every kind of failure, from a missing file to a
// failed allocation.
char* EvpMD5HashFile(const char* pPath) noexcept {
    return dlk::guarded(static_cast<char*>(nullptr), [&] { return h::md5File(pPath); });
}

// The flag argument is ignored, here and in Json2Struct.
char* Struct2Json(void* pStruct, int type, int /*flag*/, int* pErr) noexcept {
    return dlk::guarded(static_cast<char*>(nullptr),
                        [&] { return h::structToJson(pStruct, type, pErr); });
}

void* Json2Struct(const char* pJson, int type, int /*flag*/, int* pErr) noexcept {
    return dlk::guarded(static_cast<void*>(nullptr),
                        [&] { return h::jsonToStruct(pJson, type, pErr); });
}

unsigned int SkinsDefaultSize(void) noexcept {
    return dlk::guarded(0u, [] { return h::skinsDefaultSize(); });
}

SkinItem* SkinsItemById(int id) noexcept {
    return dlk::guarded(static_cast<SkinItem*>(nullptr), [&] { return h::skinsItemById(id); });
}

}  // extern "C"
