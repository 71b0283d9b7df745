/*
 * Reads the skin list from a JSON file on first use and answers queries about it by id. The
 * queries go through loadedStore, which takes the lock, loads the file if needed and leaves the
 * lock held in the caller's guard. Invalidating just clears a flag; the next query rebuilds the
 * index, while older records stay in memory, so reloads make the store grow.
 */
#include "host/skins.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/intern.h"

namespace dlk::host {
namespace {

struct CjsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Store {
    std::mutex lock;
    bool loaded = false;
    std::vector<SkinItem*> byIndex;  // element i is id i + 1; nullptr when absent
    // Every record ever handed out; never released, so pointers stay valid.
    std::deque<SkinItem> records;
};

Store& store() {
    static auto* s = new Store();
    return *s;
}

const char* textField(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return intern(cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "");
}

int intField(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(item)) return 0;
    const double d = item->valuedouble;
    // The range is tested before the cast, since converting an out-of-range double to int is
    // undefined. Both 2.5 and 3e9 give 0.
    if (!std::isfinite(d) || std::trunc(d) != d || d < INT32_MIN || d > INT32_MAX) return 0;
    return static_cast<int>(d);
}

void load(Store& s) {
    s.byIndex.clear();
    // Set before reading, so a missing or malformed file counts as loaded with no items and is not
    // retried until skinsInvalidate.
    s.loaded = true;
    const char* path = configString(kKeySkinsFile);
    if (path == nullptr || *path == '\0') return;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path, "rbe"));
    if (!f) return;
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    std::unique_ptr<cJSON, CjsonDeleter> root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!cJSON_IsArray(root.get())) return;
    for (const cJSON* e = root->child; e != nullptr; e = e->next) {
        if (!cJSON_IsObject(e)) {
            // The gap keeps later ids in place: in [{}, 5, {}] the last element is still id 3.
            s.byIndex.push_back(nullptr);
            continue;
        }
        s.records.push_back(SkinItem{intField(e, "resType"), textField(e, "version"),
                                     textField(e, "keyName"), textField(e, "location"),
                                     textField(e, "md5")});
        // Appending to a deque does not move its existing elements, so this address stays valid.
        s.byIndex.push_back(&s.records.back());
    }
}

Store& loadedStore(std::unique_lock<std::mutex>& guard) {
    Store& s = store();
    guard = std::unique_lock(s.lock);
    if (!s.loaded) load(s);
    return s;
}

}  // namespace

unsigned skinsDefaultSize() {
    std::unique_lock<std::mutex> guard;
    Store& s = loadedStore(guard);
    return s.byIndex.empty() ? 0u : static_cast<unsigned>(s.byIndex.size() + 1);
}

SkinItem* skinsItemById(int id) {
    std::unique_lock<std::mutex> guard;
    Store& s = loadedStore(guard);
    if (id < 1 || static_cast<size_t>(id) > s.byIndex.size()) return nullptr;
    return s.byIndex[static_cast<size_t>(id) - 1];
}

void skinsInvalidate() {
    Store& s = store();
    std::lock_guard guard(s.lock);
    s.loaded = false;
}

}  // namespace dlk::host
