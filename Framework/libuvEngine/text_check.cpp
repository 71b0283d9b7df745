#include "Framework/libuvEngine/text_check.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstring>

namespace dlk::bus {

bool isValidUtf8(const char* text, std::size_t length) noexcept {
    // ASCII bytes are code points of their own: a text is valid exactly when
    // what follows its ASCII lead is, and that part is left to libdbus.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    // Four words per test through the long ASCII stretches of a large text,
    // then word by word up to the first byte that is not ASCII.
    for (; i + 32 <= length; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, text + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
    }
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        if ((word & kHighBits) != 0) break;
    }
    while (i < length && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == length) return true;
    return dbus_validate_utf8(text + i, nullptr) != 0;
}

}  // namespace dlk::bus
