// JSON forms of the structure types the library exchanges over the bus.
//
//   8  WorkDayTable   {"holidayDBSynced":0|1, "year":N, "dayFlags":[365 or 366 numbers 0..255]}
//   12 LogConfigMsg   {"type":N, "value":N, "param":N}
//   13 WifiConnStatus {"connected":N}
//
// Results are allocated with malloc (never with cJSON's hooks, which a
// module may have changed), so callers release them with free.
#pragma once

namespace dlk::host {

inline constexpr int kConvOk = 0;
inline constexpr int kConvBadArgs = -1;     // null pointer or unknown type
inline constexpr int kConvBadJson = -2;     // not JSON, or not an object
inline constexpr int kConvBadField = -3;    // a field missing or of the wrong type
inline constexpr int kConvOutOfRange = -4;  // a number outside its field's range
inline constexpr int kConvNoMemory = -5;

// Heap JSON text, or nullptr with *err set (err may be null).
char* structToJson(const void* s, int type, int* err);
// Heap structure, or nullptr with *err set (err may be null).
void* jsonToStruct(const char* json, int type, int* err);

}  // namespace dlk::host
