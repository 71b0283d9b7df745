/*
 * Reads a JSON file into one flat table of dotted keys and answers typed lookups from it. A load
 * builds its table privately and swaps it in under the exclusive lock, so a reader meets the old
 * table or the new one, never a partly filled one. The getters share one lookup that triggers the
 * first load and copies the value out under the shared lock; each getter then does its own type
 * check. Strings are interned on the way in, so a pointer already handed out does not depend on
 * the table that held it.
 */
#include "host/config.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/device_paths.h"
#include "host/intern.h"

namespace dlk::host {
namespace {

struct Container {};  // an object or an array: present, but no scalar value
using Value = std::variant<std::monostate, bool, double, const char*, Container>;
// Looked up by string_view: a key is never copied to probe the table.
struct KeyHash {
    using is_transparent = void;
    // The standard gives a string_view the same hash as a std::string of equal text, so a probe
    // finds the bucket its stored key is in.
    size_t operator()(std::string_view k) const noexcept {
        return std::hash<std::string_view>{}(k);
    }
};
using Table = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;

// The lock guards both the table pointer and the flag. The table starts empty rather than null, so
// a lookup can search it without a check.
struct Store {
    std::shared_mutex lock;
    std::unique_ptr<const Table> table = std::make_unique<Table>();
    // Set by a failed load too, so a missing file is not opened again on each lookup.
    bool loaded = false;
};

Store& store() {
    // Never destroyed: the heartbeat thread or a late module thread may still
    // read configuration while statics are being destroyed.
    static auto* s = new Store();
    return *s;
}

struct CjsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Walks the tree depth first and extends the key at each level: {"A":{"B":3}} stores "A" as a
// Container and "A.B" as 3.0. The root comes in with an empty key and gets no entry.
void flatten(const cJSON* node, const std::string& key, Table& out) {
    if (!key.empty()) {
        Value v;
        if (cJSON_IsBool(node)) {
            v = cJSON_IsTrue(node) != 0;
        } else if (cJSON_IsNumber(node)) {
            v = node->valuedouble;
        } else if (cJSON_IsString(node) && node->valuestring != nullptr) {
            v = intern(node->valuestring);
        } else if (cJSON_IsObject(node) || cJSON_IsArray(node)) {
            v = Container{};
        }
        // A JSON null arrives here with v still monostate, so its key is stored but reads as
        // missing. When a key occurs twice, the later value wins.
        out.insert_or_assign(key, v);
    }
    // Arrays stop here: their elements get no keys.
    if (!cJSON_IsObject(node)) return;
    for (const cJSON* child = node->child; child != nullptr; child = child->next) {
        if (child->string == nullptr) continue;
        flatten(child, key.empty() ? std::string(child->string) : key + "." + child->string, out);
    }
}

bool readWhole(const std::string& path, std::string& text) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rbe"));
    if (!f) return false;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    return std::ferror(f.get()) == 0;
}

void install(std::unique_ptr<const Table> table) {
    Store& s = store();
    std::unique_lock guard(s.lock);
    s.table = std::move(table);
    s.loaded = true;
}

Value lookup(const char* key) {
    if (key == nullptr) return {};
    // Must come before the shared lock below: it takes the same lock itself, exclusively when it
    // loads.
    configEnsureLoaded();
    Store& s = store();
    std::shared_lock guard(s.lock);
    auto it = s.table->find(std::string_view(key));
    // Returned by value, because a reload may free the table as soon as the guard is gone.
    return it == s.table->end() ? Value{} : it->second;
}

}  // namespace

std::string configPath() {
    const char* env = std::getenv("DLK_CONFIG");
    if (env != nullptr && *env != '\0') return env;
    return dlk::paths::resolve(dlk::paths::kConfigFile);
}

int configLoadFile(const std::string& path) {
    auto table = std::make_unique<Table>();
    std::string text;
    int rc = kLoadOk;
    if (!readWhole(path, text)) {
        rc = kLoadNoFile;
    } else {
        std::unique_ptr<cJSON, CjsonDeleter> root(cJSON_ParseWithLength(text.data(), text.size()));
        if (!root || !cJSON_IsObject(root.get())) {
            rc = kLoadBadJson;
        } else {
            flatten(root.get(), "", *table);
        }
    }
    install(std::move(table));
    return rc;
}

int configLoad() { return configLoadFile(configPath()); }

void configEnsureLoaded() {
    Store& s = store();
    {
        std::shared_lock guard(s.lock);
        if (s.loaded) return;
    }
    // Two threads may both load here; the result is the same file either way.
    configLoad();
}

IntLookup configInt(const char* key) {
    Value v = lookup(key);
    if (std::holds_alternative<std::monostate>(v)) return {0, kCfgMissing};
    const double* d = std::get_if<double>(&v);
    // The range is checked before the cast, since converting a double that does not fit an int is
    // undefined. 3.0 passes; 2.5 and 3e9 do not.
    if (d == nullptr || !std::isfinite(*d) || std::trunc(*d) != *d ||
        *d < std::numeric_limits<int>::min() || *d > std::numeric_limits<int>::max()) {
        return {0, kCfgWrongType};
    }
    return {static_cast<int>(*d), kCfgOk};
}

std::optional<bool> configBool(const char* key) {
    Value v = lookup(key);
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    if (const double* d = std::get_if<double>(&v)) return *d != 0.0;
    return std::nullopt;
}

const char* configString(const char* key) {
    Value v = lookup(key);
    const char* const* s = std::get_if<const char*>(&v);
    return s == nullptr ? nullptr : *s;
}

}  // namespace dlk::host
