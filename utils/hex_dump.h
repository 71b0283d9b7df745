// Hex conversion and the kernel-style hex dump layout.
//
// One row is at most 32 bytes; its longest text (32 bytes as pairs, two
// spaces, 32 ASCII characters, terminator) is kLineBufLen bytes, which is
// why the printers never see a truncated row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlk::util {

inline constexpr size_t kLineBufLen = 32 * 3 + 2 + 32 + 1;

char* bin2hex(char* dst, const unsigned char* src, unsigned len) noexcept;
int hexToBin(char ch) noexcept;

// 16 or 32; anything else is 16.
inline int dumpRowSize(int rowsize) noexcept { return rowsize == 32 ? 32 : 16; }

// The text of one row (the first rowsize bytes of buf) in linebuf, never
// past linebuflen, terminated whenever linebuflen > 0. Returns the number of
// characters stored before the terminator.
size_t hexDumpLine(const unsigned char* buf, int len, int rowsize, int groupsize, char* linebuf,
                   size_t linebuflen, bool ascii) noexcept;

// The whole dump as one malloc'ed text; exits the process with -1 when its
// storage cannot be had.
char* formatHexDump(const char* prefix, int prefixType, int rowsize, int groupsize,
                    const unsigned char* buf, int len, bool ascii) noexcept;

void printHexDump(const char* prefix, int prefixType, int rowsize, int groupsize,
                  const unsigned char* buf, int len, bool ascii) noexcept;

}  // namespace dlk::util
