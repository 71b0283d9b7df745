/*
 * Answers the host's C functions from one process-wide state that tests program through setters
 * and hooks. A call is first recorded under the state's lock, then answered by a programmed value
 * or hook if there is one, and otherwise by a fixed result, the configuration file or the
 * reference host's code. Hooks and the reference host's code run after the lock is released. Texts
 * are interned before they are stored, so a returned pointer does not depend on the entry it came
 * from. Program the answers before the library makes the calls they are meant for.
 */
#include "tests/support/test_host.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/c_boundary.h"
#include "host/config.h"
#include "host/file_ops.h"
#include "host/identity.h"
#include "host/intern.h"
#include "host/server.h"
#include "host/skins.h"
#include "host/struct_json.h"

namespace dlk::testhost {
namespace {

// A stored entry has times either -1 or above 0: setIntError turns other negative counts into -1
// and treats 0 as a removal.
struct IntError {
    int err;
    int times;  // -1: always
};

// The lock guards the members below; only hooks() hands out a reference without taking it. The
// char pointers refer to interned text, so clearing or replacing an entry frees no string.
struct State {
    std::mutex lock;
    std::unordered_map<std::string, int> ints;
    std::unordered_map<std::string, IntError> intErrors;
    std::unordered_map<std::string, bool> bools;
    std::unordered_map<std::string, const char*> strings;  // nullptr: answer NULL
    // Ordered by key, like skinItems below; there SkinsDefaultSize relies on the order to find the
    // highest id.
    std::map<int, const char*> serverAddrs;
    std::optional<unsigned> skinCount;
    std::map<int, SkinItem*> skinItems;
    // A deque, because push_back leaves references to existing elements valid; a growing vector
    // would move the records that skinItems and callers point to.
    std::deque<SkinItem> skinRecords;  // never shrinks: handed-out pointers stay valid
    const char* chipId = nullptr;
    const char* serial = nullptr;
    const char* version = nullptr;
    std::optional<int> serverMode;
    Hooks hooks;
    std::unordered_map<std::string, std::vector<std::vector<std::string>>> calls;
    HeartDaemonCb heartbeat = nullptr;
};

State& state() {
    // Never destroyed: library threads may call the host during exit.
    static auto* s = new State();
    return *s;
}

std::string text(const char* s) { return s == nullptr ? "NULL" : s; }

template <class T>
std::string num(T v) {
    return std::to_string(v);
}

// The caller must hold s.lock. Functions that have nothing else to do under the lock use
// recordCall instead, which takes it itself.
void record(State& s, const char* fn, std::vector<std::string> args) {
    s.calls[fn].push_back(std::move(args));
}

// An empty DLK_CONFIG counts as unset.
bool haveConfigFile() {
    const char* env = std::getenv("DLK_CONFIG");
    return env != nullptr && *env != '\0';
}

// An int getter: programmed error, value, bool, then the file.
int intValue(const char* fn, const char* key, int def, int* err) {
    State& s = state();
    {
        std::lock_guard guard(s.lock);
        record(s, fn, {text(key), num(def), ptrText(err)});
        if (key != nullptr) {
            // Errors win over values. After setInt(k, 7) and setIntError(k, -5, 2), two calls
            // answer def with err -5; the second brings times to 0 and erases the entry, so the
            // third answers 7. A count of -1 fails the "> 0" test and stays.
            if (auto e = s.intErrors.find(key); e != s.intErrors.end()) {
                // Copied first, since erasing the entry below ends the life of e->second.
                const int code = e->second.err;
                if (e->second.times > 0 && --e->second.times == 0) s.intErrors.erase(e);
                if (err != nullptr) *err = code;
                return def;
            }
            if (auto i = s.ints.find(key); i != s.ints.end()) {
                if (err != nullptr) *err = 0;
                return i->second;
            }
            if (auto b = s.bools.find(key); b != s.bools.end()) {
                if (err != nullptr) *err = 0;
                return b->second ? 1 : 0;
            }
        }
    }
    // Reached with the lock released. Without a configuration file r keeps this initial value, so
    // the caller gets def and the "missing" code.
    dlk::host::IntLookup r{0, dlk::host::kCfgMissing};
    if (haveConfigFile()) r = dlk::host::configInt(key);
    if (err != nullptr) *err = r.err;
    // The file's value counts only with kCfgOk; with another code the caller gets def, and err
    // tells why.
    return r.err == dlk::host::kCfgOk ? r.value : def;
}

// A programmed string (which may be NULL), else the file's; found says which.
const char* stringValue(State& s, const char* key, bool& found) {
    // The caller must hold s.lock. A null result is ambiguous, since a key can be programmed to
    // answer NULL, so callers must test found and not the pointer.
    found = false;
    if (key == nullptr) return nullptr;
    if (auto it = s.strings.find(key); it != s.strings.end()) {
        found = true;
        return it->second;
    }
    return nullptr;
}

// Here a null result does mean "not found": unlike a programmed entry, the file cannot supply a
// deliberate NULL.
const char* fileString(const char* key, bool& found) {
    const char* v = haveConfigFile() ? dlk::host::configString(key) : nullptr;
    found = v != nullptr;
    return v;
}

// A programmed hook's answer; an exception thrown by it ends as fallback.
template <class F, class R, class... A>
R guardedHook(const F& hook, R fallback, A... args) noexcept {
    return dlk::guarded(fallback, [&] { return static_cast<R>(hook(args...)); });
}

// Returns a copy made under the lock, so the hook itself runs without it. The mutex is not
// recursive: a hook called with the lock held could not call back into the test host.
template <class F>
F hookOf(F Hooks::*member) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.hooks.*member;
}

}  // namespace

// Besides the heartbeat callback, skinRecords is left alone: only the id lookup is emptied, so
// SkinItem pointers already given to the library still point to live records.
void reset() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.ints.clear();
    s.intErrors.clear();
    s.bools.clear();
    s.strings.clear();
    s.serverAddrs.clear();
    s.skinCount.reset();
    s.skinItems.clear();
    s.chipId = s.serial = s.version = nullptr;
    s.serverMode.reset();
    s.hooks = Hooks{};
    s.calls.clear();
}

void setInt(const std::string& key, int value) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.ints[key] = value;
}

void setIntError(const std::string& key, int err, int times) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (times == 0) {
        s.intErrors.erase(key);
    } else {
        // The sign is all that matters in a negative count: -7 is stored as -1, which is never
        // counted down.
        s.intErrors[key] = IntError{err, times < 0 ? -1 : times};
    }
}

void setBool(const std::string& key, bool value) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.bools[key] = value;
}

void setString(const std::string& key, std::optional<std::string> value) {
    State& s = state();
    // nullopt becomes an entry holding nullptr, which differs from having no entry: the first
    // answers NULL, the second falls through to the configuration file.
    const char* v = value ? dlk::host::intern(*value) : nullptr;
    std::lock_guard guard(s.lock);
    s.strings[key] = v;
}

void setServerAddr(int kind, std::string url) {
    State& s = state();
    const char* v = dlk::host::intern(url);
    std::lock_guard guard(s.lock);
    s.serverAddrs[kind] = v;
}

void setSkinCount(unsigned count) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.skinCount = count;
}

void setSkinItem(int id, int resType, std::string version, std::string keyName,
                 std::string location, std::string md5) {
    State& s = state();
    SkinItem item{resType, dlk::host::intern(version), dlk::host::intern(keyName),
                  dlk::host::intern(location), dlk::host::intern(md5)};
    std::lock_guard guard(s.lock);
    // Setting an id again adds a record and redirects the lookup. A pointer handed out earlier
    // keeps showing the old item instead of changing under its reader.
    s.skinRecords.push_back(item);
    s.skinItems[id] = &s.skinRecords.back();
}

// Once the last item is gone and no count is set, skins no longer count as programmed, and both
// skin functions turn to the configuration file again.
void clearSkinItem(int id) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.skinItems.erase(id);
}

// Both ids change under one hold of the lock, but the two getters lock separately, so a change
// between their calls can still give a mixed pair.
void setCpuIds(std::string chipId, std::string serial) {
    State& s = state();
    const char* c = dlk::host::intern(chipId);
    const char* n = dlk::host::intern(serial);
    std::lock_guard guard(s.lock);
    s.chipId = c;
    s.serial = n;
}

void setVersion(std::string version) {
    State& s = state();
    const char* v = dlk::host::intern(version);
    std::lock_guard guard(s.lock);
    s.version = v;
}

// The reference is used after this returns, without the lock. Assigning a member while another
// thread is in hookOf would race with the copy made there.
Hooks& hooks() { return state().hooks; }

int calls(const std::string& fn) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Uses find, not operator[], so asking about a function that was not called adds no empty
    // entry.
    auto it = s.calls.find(fn);
    return it == s.calls.end() ? 0 : static_cast<int>(it->second.size());
}

// Returns a copy, so the caller can go through it while other threads go on recording calls.
std::vector<std::vector<std::string>> callArgs(const std::string& fn) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto it = s.calls.find(fn);
    return it == s.calls.end() ? std::vector<std::vector<std::string>>{} : it->second;
}

std::string ptrText(const void* p) {
    // Handled apart because what %p prints for a null pointer depends on the C library.
    if (p == nullptr) return "NULL";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

HeartDaemonCb heartbeatCallback() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.heartbeat;
}

std::optional<int> serverMode() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.serverMode;
}

}  // namespace dlk::testhost

// ---------------------------------------------------------------------------
// The C functions.

namespace th = dlk::testhost;
using dlk::testhost::State;

namespace {

// Takes the lock itself, so it must not be called by code that already holds it.
void recordCall(const char* fn, std::vector<std::string> args) {
    State& s = th::state();
    std::lock_guard guard(s.lock);
    th::record(s, fn, std::move(args));
}

}  // namespace

extern "C" {

int CfgFileInit(void) noexcept {
    recordCall("CfgFileInit", {});
    if (th::haveConfigFile()) {
        dlk::host::configLoad();
        // Comes after the load, so that skins looked up from here on are not served from what was
        // kept under the previous configuration.
        dlk::host::skinsInvalidate();
    }
    return 0;
}

int CfgGlobalEnvInit(void* pConfig, const char* pModName) noexcept {
    recordCall("CfgGlobalEnvInit", {th::ptrText(pConfig), th::text(pModName)});
    return 0;
}

int CfgGetIntValueV1(const char* pKey, int defValue, int* pErr) noexcept {
    return th::intValue("CfgGetIntValueV1", pKey, defValue, pErr);
}

int CfgGetIntValueV2(const char* pKey, int defValue, int* pErr) noexcept {
    return th::intValue("CfgGetIntValueV2", pKey, defValue, pErr);
}

int CfgGetIntValue(const char* pKey, int defValue) noexcept {
    // With no err pointer the caller cannot tell a programmed error or a missing key from a value
    // equal to the default.
    return th::intValue("CfgGetIntValue", pKey, defValue, nullptr);
}

int CfgGetBoolValue(const char* pKey, int defValue) noexcept {
    State& s = th::state();
    {
        std::lock_guard guard(s.lock);
        th::record(s, "CfgGetBoolValue", {th::text(pKey), th::num(defValue)});
        if (pKey != nullptr) {
            // The bool is tried before the int, the reverse of intValue. With setBool(k, false)
            // and setInt(k, 5) this answers 0 while the int getters answer 5. Errors set with
            // setIntError are not looked at here.
            if (auto b = s.bools.find(pKey); b != s.bools.end()) return b->second ? 1 : 0;
            if (auto i = s.ints.find(pKey); i != s.ints.end()) return i->second != 0 ? 1 : 0;
        }
    }
    if (!th::haveConfigFile()) return defValue;
    auto b = dlk::host::configBool(pKey);
    return b ? (*b ? 1 : 0) : defValue;
}

const char* CfgGetStringValue(const char* pKey, const char* pDefValue) noexcept {
    State& s = th::state();
    bool found = false;
    {
        std::lock_guard guard(s.lock);
        th::record(s, "CfgGetStringValue", {th::text(pKey), th::text(pDefValue)});
        const char* v = th::stringValue(s, pKey, found);
        // A key programmed as NULL ends here too, so pDefValue is used only when neither the test
        // nor the file has the key.
        if (found) return v;
    }
    const char* v = th::fileString(pKey, found);
    return found ? v : pDefValue;
}

int SetCurrentServerMode(int mode) noexcept {
    State& s = th::state();
    std::lock_guard guard(s.lock);
    th::record(s, "SetCurrentServerMode", {th::num(mode)});
    s.serverMode = mode;
    return 0;
}

int DumpCurServerAddr(const char* pTag) noexcept {
    recordCall("DumpCurServerAddr", {th::text(pTag)});
    return 0;
}

const char* GetCurServerAddr(int kind) noexcept {
    State& s = th::state();
    const char* key = kind == HOST_SERVER_LOG_UPLOAD ? dlk::host::kKeyServerLogUpload
                                                     : dlk::host::kKeyServerDefault;
    bool found = false;
    {
        std::lock_guard guard(s.lock);
        th::record(s, "GetCurServerAddr", {th::num(kind)});
        // An address set for this very kind comes first, then the string key, then the file. Kinds
        // other than the log upload share the default key, so setString on it answers them all,
        // while setServerAddr answers one kind.
        if (auto it = s.serverAddrs.find(kind); it != s.serverAddrs.end()) return it->second;
        const char* v = th::stringValue(s, key, found);
        if (found) return v;
    }
    return th::fileString(key, found);
}

int HeartDaemonInit(uint32_t modId, int timeoutMs, HeartDaemonCb cb) noexcept {
    State& s = th::state();
    std::lock_guard guard(s.lock);
    th::record(s, "HeartDaemonInit",
               {th::num(modId), th::num(timeoutMs), th::ptrText(reinterpret_cast<void*>(cb))});
    // Only stored: a test fetches it with heartbeatCallback() and calls it on its own thread.
    s.heartbeat = cb;
    return 0;
}

int HeartDaemonUpgrade(int modId) noexcept {
    recordCall("HeartDaemonUpgrade", {th::num(modId)});
    return 0;
}

const char* ModuleNameToString(int modId) noexcept {
    recordCall("ModuleNameToString", {th::num(modId)});
    return dlk::host::moduleName(modId);
}

int OnCfgMsgProcess(uint32_t srcModule, uint32_t busCmd, const char* pMsg) noexcept {
    recordCall("OnCfgMsgProcess", {th::num(srcModule), th::num(busCmd), th::text(pMsg)});
    auto hook = th::hookOf(&th::Hooks::onCfgMsg);
    // Without a hook the message counts as handled (0); a hook that throws gives -1.
    return hook ? th::guardedHook(hook, -1, srcModule, busCmd, pMsg) : 0;
}

int EvpSystemInit(void) noexcept {
    recordCall("EvpSystemInit", {});
    return 0;
}

const char* GetCurrentVersion(void) noexcept {
    State& s = th::state();
    {
        std::lock_guard guard(s.lock);
        th::record(s, "GetCurrentVersion", {});
        if (s.version != nullptr) return s.version;
    }
    return dlk::host::currentVersion();
}

const char* GetCpuChipId(void) noexcept {
    State& s = th::state();
    {
        std::lock_guard guard(s.lock);
        th::record(s, "GetCpuChipId", {});
        if (s.chipId != nullptr) return s.chipId;
    }
    // guarded turns an exception into "unknown"; leaving this noexcept function, it would end the
    // process.
    return dlk::guarded("unknown", [] { return dlk::host::cpuChipId(); });
}

const char* GetCpuSerial(void) noexcept {
    State& s = th::state();
    {
        std::lock_guard guard(s.lock);
        th::record(s, "GetCpuSerial", {});
        if (s.serial != nullptr) return s.serial;
    }
    return dlk::guarded("unknown", [] { return dlk::host::cpuSerial(); });
}

int GetShellExecResult(const char* pCmd, char** pResult) noexcept {
    recordCall("GetShellExecResult", {th::text(pCmd), th::ptrText(pResult)});
    // Cleared before the hook runs, so a hook that throws or sets no output leaves NULL and not an
    // uninitialised pointer.
    if (pResult != nullptr) *pResult = nullptr;
    auto hook = th::hookOf(&th::Hooks::shellExec);
    return hook ? th::guardedHook(hook, -1, pCmd, pResult) : 0;
}

uint64_t GetPartitionFreeSize(const char* pPath) noexcept {
    recordCall("GetPartitionFreeSize", {th::text(pPath)});
    auto hook = th::hookOf(&th::Hooks::freeSize);
    // Both answers need 64 bits. guardedHook takes its result type from the fallback, so a plain 0
    // would narrow the size to int, and 16 << 30 is 17179869184, more than an int holds.
    return hook ? th::guardedHook(hook, uint64_t{0}, pPath) : uint64_t{16} << 30;
}

int CopyFile(const char* pSrc, const char* pDst) noexcept {
    recordCall("CopyFile", {th::text(pSrc), th::text(pDst)});
    auto hook = th::hookOf(&th::Hooks::copyFile);
    // A hook replaces the real copy completely. Its exception gives -1, while one from the real
    // copy gives kFileIo.
    if (hook) return th::guardedHook(hook, -1, pSrc, pDst);
    return dlk::guarded(dlk::host::kFileIo, [&] { return dlk::host::copyFile(pSrc, pDst); });
}

int GZipFileCompress(const char* pSrc, const char* pDst) noexcept {
    recordCall("GZipFileCompress", {th::text(pSrc), th::text(pDst)});
    auto hook = th::hookOf(&th::Hooks::gzip);
    if (hook) return th::guardedHook(hook, -1, pSrc, pDst);
    return dlk::guarded(dlk::host::kFileIo, [&] { return dlk::host::gzipFile(pSrc, pDst); });
}

char* EvpMD5HashFile(const char* pPath) noexcept {
    recordCall("EvpMD5HashFile", {th::text(pPath)});
    auto hook = th::hookOf(&th::Hooks::md5);
    // The cast gives the fallback the type char*; a bare nullptr would make nullptr_t the result
    // type.
    if (hook) return th::guardedHook(hook, static_cast<char*>(nullptr), pPath);
    return dlk::guarded(static_cast<char*>(nullptr), [&] { return dlk::host::md5File(pPath); });
}

char* Struct2Json(void* pStruct, int type, int flag, int* pErr) noexcept {
    recordCall("Struct2Json",
               {th::ptrText(pStruct), th::num(type), th::num(flag), th::ptrText(pErr)});
    auto hook = th::hookOf(&th::Hooks::struct2Json);
    if (hook) return th::guardedHook(hook, static_cast<char*>(nullptr), pStruct, type, flag, pErr);
    // flag reaches the call record and the hook but not the reference conversion, which therefore
    // cannot depend on it. Json2Struct does the same.
    return dlk::guarded(static_cast<char*>(nullptr),
                        [&] { return dlk::host::structToJson(pStruct, type, pErr); });
}

void* Json2Struct(const char* pJson, int type, int flag, int* pErr) noexcept {
    recordCall("Json2Struct", {th::text(pJson), th::num(type), th::num(flag), th::ptrText(pErr)});
    auto hook = th::hookOf(&th::Hooks::json2Struct);
    if (hook) return th::guardedHook(hook, static_cast<void*>(nullptr), pJson, type, flag, pErr);
    return dlk::guarded(static_cast<void*>(nullptr),
                        [&] { return dlk::host::jsonToStruct(pJson, type, pErr); });
}

unsigned int SkinsDefaultSize(void) noexcept {
    State& s = th::state();
    {
        std::lock_guard guard(s.lock);
        th::record(s, "SkinsDefaultSize", {});
        if (s.skinCount) return *s.skinCount;
        // One more than the highest id, not the number of items: with ids 0 and 3 set this gives
        // 4, and SkinsItemById answers NULL for 1 and 2.
        if (!s.skinItems.empty()) return static_cast<unsigned>(s.skinItems.rbegin()->first + 1);
    }
    if (!th::haveConfigFile()) return 0;
    return dlk::guarded(0u, [] { return dlk::host::skinsDefaultSize(); });
}

SkinItem* SkinsItemById(int id) noexcept {
    State& s = th::state();
    {
        std::lock_guard guard(s.lock);
        th::record(s, "SkinsItemById", {th::num(id)});
        // A count or a single item makes the programmed skins the whole answer. After
        // setSkinCount(2) with no items, ids 0 and 1 give NULL even if the file has skins.
        if (s.skinCount || !s.skinItems.empty()) {
            auto it = s.skinItems.find(id);
            return it == s.skinItems.end() ? nullptr : it->second;
        }
    }
    if (!th::haveConfigFile()) return nullptr;
    return dlk::guarded(static_cast<SkinItem*>(nullptr),
                        [&] { return dlk::host::skinsItemById(id); });
}

}  // extern "C"
