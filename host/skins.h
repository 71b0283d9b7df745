// The skin item store: items read from the JSON file named by the
// configuration key "Host.Skins.File", an array of
//   {"resType":N, "version":"..", "keyName":"..", "location":"..", "md5":".."}
// Id i (1..n) is element i-1. An element that is not an object is absent
// (its id answers nullptr); a missing text field reads as "", a missing or
// non-integral resType as 0. Records stay valid for the life of the process,
// across reloads too.
#pragma once

#include "dlk_host.h"

namespace dlk::host {

inline constexpr const char* kKeySkinsFile = "Host.Skins.File";

// n + 1 for n items (the library scans ids 1..count-1); 0 without items.
unsigned skinsDefaultSize();
SkinItem* skinsItemById(int id);
// The next call reads the file again (after a configuration reload).
void skinsInvalidate();

}  // namespace dlk::host
