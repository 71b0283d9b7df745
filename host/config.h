// The host's configuration: one JSON document, read whole, looked up by
// dotted keys. "Global.Log.Level" names {"Global":{"Log":{"Level":...}}}.
//
// The document is flattened into a table of dotted keys when it is loaded,
// so no cJSON tree outlives the load (a module may change cJSON's allocation
// hooks at any time) and a lookup is one hash probe. Thread-safe; a reload
// replaces the whole table at once.
#pragma once

#include <optional>
#include <string>

namespace dlk::host {

// Lookup results of the int getters (the err out-parameter).
inline constexpr int kCfgOk = 0;
inline constexpr int kCfgMissing = -1;
inline constexpr int kCfgWrongType = -2;

// Results of a load.
inline constexpr int kLoadOk = 0;
inline constexpr int kLoadNoFile = -1;
inline constexpr int kLoadBadJson = -2;

struct IntLookup {
    int value;
    int err;  // kCfgOk, kCfgMissing or kCfgWrongType
};

// The configuration file of this process: $DLK_CONFIG when set and not
// empty, else the device's file (under $DLK_ROOT when that is set).
std::string configPath();

// (Re)loads configPath(). When the file is missing or not valid JSON the
// table becomes empty, so every lookup answers its default.
int configLoad();
// (Re)loads a given file (same rules).
int configLoadFile(const std::string& path);
// Loads once on first use: a lookup before any configLoad reads the file.
void configEnsureLoaded();

// An integral JSON number that fits an int. Booleans, strings, objects and
// fractional or out-of-range numbers are kCfgWrongType.
IntLookup configInt(const char* key);
// true/false, or a number (non-zero is true); nullopt when missing or of
// another type.
std::optional<bool> configBool(const char* key);
// A JSON string as a process-lifetime text; nullptr when missing or of
// another type.
const char* configString(const char* key);

}  // namespace dlk::host
