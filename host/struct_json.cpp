/*
 * Converts three plain structures to JSON text and back, selected by a numeric type code.
 * Outwards, structToJson has a cJSON tree built for the type and printToHeap turns it into text.
 * Inwards, jsonToStruct parses the text, then decode allocates a structure and lets the function
 * for that type check and fill it field by field. The first bad field stops the work and its code
 * goes to *err, so a half-filled structure is never handed out.
 */
#include "host/struct_json.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dlk_host.h"

namespace dlk::host {
namespace {

struct CjsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, CjsonDeleter>;

struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};

void setErr(int* err, int value) {
    if (err != nullptr) *err = value;
}

// A copy in malloc'd memory of cJSON's printed text, which comes from
// cJSON's own allocator.
char* printToHeap(const cJSON* root, int* err) {
    char* printed = cJSON_PrintUnformatted(root);
    if (printed == nullptr) {
        setErr(err, kConvNoMemory);
        return nullptr;
    }
    char* out = strdup(printed);
    // Freed before the copy is tested, so the printed text is released whether or not strdup
    // succeeded.
    cJSON_free(printed);
    setErr(err, out == nullptr ? kConvNoMemory : kConvOk);
    return out;
}

// Reads an integral number (or a boolean as 0/1) of the object into
// [lo, hi]; returns kConvOk, kConvBadField or kConvOutOfRange.
int readInt(const cJSON* obj, const char* name, double lo, double hi, int64_t& out,
            bool allowBool = false) {
    // A missing field gives a null item, for which the cJSON type tests answer false, so it ends
    // as kConvBadField.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (allowBool && cJSON_IsBool(item)) {
        out = cJSON_IsTrue(item) ? 1 : 0;
        return kConvOk;
    }
    if (!cJSON_IsNumber(item)) return kConvBadField;
    const double d = item->valuedouble;
    if (!std::isfinite(d) || std::trunc(d) != d) return kConvBadField;
    // The bounds are inclusive and must be tested before the cast, which is undefined for a double
    // that int64_t cannot hold.
    if (d < lo || d > hi) return kConvOutOfRange;
    out = static_cast<int64_t>(d);
    return kConvOk;
}

template <class T>
T* allocStruct(int* err) {
    // calloc matters here: whatever a fill function leaves unwritten reads as zero.
    auto* s = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (s == nullptr) setErr(err, kConvNoMemory);
    return s;
}

constexpr double kI32Min = INT32_MIN;
constexpr double kI32Max = INT32_MAX;
constexpr double kU32Max = UINT32_MAX;

Json workDayToJson(const WorkDayTable& t) {
    Json root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root.get(), "holidayDBSynced", t.holidayDBSynced);
    cJSON_AddNumberToObject(root.get(), "year", t.year);
    cJSON* days = cJSON_AddArrayToObject(root.get(), "dayFlags");
    if (days == nullptr) return nullptr;
    for (uint8_t flag : t.dayFlags) {
        cJSON* n = cJSON_CreateNumber(flag);
        // The array owns the number only once the add has succeeded. Until then it must be deleted
        // here; cJSON_Delete accepts null.
        if (n == nullptr || !cJSON_AddItemToArray(days, n)) {
            cJSON_Delete(n);
            return nullptr;
        }
    }
    return root;
}

int jsonToWorkDay(const cJSON* obj, WorkDayTable& t) {
    int64_t v = 0;
    // Takes true and false as well as 1 and 0; a 2 gives kConvOutOfRange.
    if (int rc = readInt(obj, "holidayDBSynced", 0, 1, v, true); rc != kConvOk) return rc;
    t.holidayDBSynced = static_cast<uint32_t>(v);
    if (int rc = readInt(obj, "year", kI32Min, kI32Max, v); rc != kConvOk) return rc;
    t.year = static_cast<int32_t>(v);
    const cJSON* days = cJSON_GetObjectItemCaseSensitive(obj, "dayFlags");
    if (!cJSON_IsArray(days)) return kConvBadField;
    // 365 entries for a common year (its day 366 does not exist), 366 for a leap year.
    const int n = cJSON_GetArraySize(days);
    // This also bounds the index below, which reaches 365 at most. With 365 entries, dayFlags[365]
    // is not written and keeps its zero.
    if (n != 365 && n != 366) return kConvOutOfRange;
    int i = 0;
    for (const cJSON* d = days->child; d != nullptr; d = d->next, ++i) {
        if (!cJSON_IsNumber(d) || !std::isfinite(d->valuedouble) ||
            std::trunc(d->valuedouble) != d->valuedouble) {
            return kConvBadField;
        }
        // Wholeness was tested first, so 255.5 is kConvBadField while 256 is kConvOutOfRange.
        if (d->valuedouble < 0 || d->valuedouble > 255) return kConvOutOfRange;
        t.dayFlags[i] = static_cast<uint8_t>(d->valuedouble);
    }
    return kConvOk;
}

Json logConfigToJson(const LogConfigMsg& m) {
    Json root(cJSON_CreateObject());
    if (!root) return nullptr;
    if (!cJSON_AddNumberToObject(root.get(), "type", m.type) ||
        !cJSON_AddNumberToObject(root.get(), "value", m.value) ||
        !cJSON_AddNumberToObject(root.get(), "param", m.param)) {
        return nullptr;
    }
    return root;
}

int jsonToLogConfig(const cJSON* obj, LogConfigMsg& m) {
    int64_t v = 0;
    if (int rc = readInt(obj, "type", 0, kU32Max, v); rc != kConvOk) return rc;
    m.type = static_cast<uint32_t>(v);
    // An IPv4 address in network order (type 4) may arrive as the signed or
    // the unsigned reading of the same 32 bits.
    if (int rc = readInt(obj, "value", kI32Min, kU32Max, v); rc != kConvOk) return rc;
    // Going through unsigned types keeps the low 32 bits, so both readings meet: 4294967294 and -2
    // are each stored as -2.
    m.value = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    if (int rc = readInt(obj, "param", kI32Min, kI32Max, v); rc != kConvOk) return rc;
    m.param = static_cast<int>(v);
    return kConvOk;
}

Json wifiToJson(const WifiConnStatus& w) {
    Json root(cJSON_CreateObject());
    if (!root || !cJSON_AddNumberToObject(root.get(), "connected", w.connected)) return nullptr;
    return root;
}

int jsonToWifi(const cJSON* obj, WifiConnStatus& w) {
    int64_t v = 0;
    if (int rc = readInt(obj, "connected", kI32Min, kI32Max, v, true); rc != kConvOk) return rc;
    w.connected = static_cast<int32_t>(v);
    return kConvOk;
}

template <class T, class F>
void* decode(const cJSON* obj, int* err, F&& fill) {
    // The owner frees the structure with free, matching calloc, when fill fails; on success
    // release passes it to the caller, who must free it.
    std::unique_ptr<T, MallocDeleter> s(allocStruct<T>(err));
    if (!s) return nullptr;
    const int rc = fill(obj, *s);
    // Written on success too, so *err becomes kConvOk and holds no stale code.
    setErr(err, rc);
    return rc == kConvOk ? s.release() : nullptr;
}

}  // namespace

char* structToJson(const void* s, int type, int* err) {
    if (s == nullptr) {
        setErr(err, kConvBadArgs);
        return nullptr;
    }
    Json root;
    // The casts below rely on the caller: s must point to the structure that type names, as
    // nothing here can check it.
    switch (type) {
        case HOST_STRUCT_WORKDAY:
            root = workDayToJson(*static_cast<const WorkDayTable*>(s));
            break;
        case HOST_STRUCT_LOGCONFIG:
            root = logConfigToJson(*static_cast<const LogConfigMsg*>(s));
            break;
        case HOST_STRUCT_WIFISTATUS:
            root = wifiToJson(*static_cast<const WifiConnStatus*>(s));
            break;
        default:
            setErr(err, kConvBadArgs);
            return nullptr;
    }
    // The builders return null just when cJSON could not create or add an item, hence the memory
    // code.
    if (!root) {
        setErr(err, kConvNoMemory);
        return nullptr;
    }
    return printToHeap(root.get(), err);
}

void* jsonToStruct(const char* json, int type, int* err) {
    // The type is checked before parsing, so an unknown type gives kConvBadArgs even with
    // malformed text, and the default case of the switch below can only mean
    // HOST_STRUCT_WIFISTATUS. A new type must be added in both places.
    if (json == nullptr || (type != HOST_STRUCT_WORKDAY && type != HOST_STRUCT_LOGCONFIG &&
                            type != HOST_STRUCT_WIFISTATUS)) {
        setErr(err, kConvBadArgs);
        return nullptr;
    }
    Json root(cJSON_Parse(json));
    if (!root || !cJSON_IsObject(root.get())) {
        setErr(err, kConvBadJson);
        return nullptr;
    }
    switch (type) {
        case HOST_STRUCT_WORKDAY:
            return decode<WorkDayTable>(root.get(), err, jsonToWorkDay);
        case HOST_STRUCT_LOGCONFIG:
            return decode<LogConfigMsg>(root.get(), err, jsonToLogConfig);
        default:
            return decode<WifiConnStatus>(root.get(), err, jsonToWifi);
    }
}

}  // namespace dlk::host
