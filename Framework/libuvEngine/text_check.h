// The check a text passes before it becomes a message's STRING argument.
// libdbus ends the process when asked to append a STRING that is not UTF-8,
// so every text is checked first and refused like a message that cannot be
// built.
#pragma once

#include <cstddef>

namespace dlk::bus {

// True when the `length` bytes at `text` (NUL-terminated right after them)
// are UTF-8 as libdbus accepts it. The answer is libdbus's own for every
// text; its ASCII lead, which most texts are entirely, is checked eight bytes
// at a time instead of one, so a large text is not read byte by byte once
// more on top of libdbus's own pass.
bool isValidUtf8(const char* text, std::size_t length) noexcept;

}  // namespace dlk::bus
