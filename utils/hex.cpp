// Exported hex helpers: thin entries into dlk::util.
#include "dlk_hex.h"

#include "utils/hex_dump.h"

using namespace dlk::util;

extern "C" {

// Writes two digits per byte and no terminator, returning the position after the last one: bytes
// 0a ff store "0aff" and return dst + 4.
DLK_API char* DLK_bin2hex(char* dst, const unsigned char* src, unsigned len) noexcept {
    return bin2hex(dst, src, len);
}

DLK_API int hex_to_bin(char ch) noexcept { return hexToBin(ch); }

// Formats one row at most. Groups apply only if they divide the row's length: 10 bytes with
// groupsize 4 come out as single bytes.
DLK_API int hex_dump_to_buffer(const void* buf, int len, int rowsize, int groupsize, char* linebuf,
                               size_t linebuflen, int ascii) noexcept {
    return static_cast<int>(hexDumpLine(static_cast<const unsigned char*>(buf), len, rowsize,
                                        groupsize, linebuf, linebuflen, ascii != 0));
}

// Grouping is decided per row: 20 bytes in rows of 16 with groupsize 8 end in a row of 4 single
// bytes.
DLK_API void print_hex_dump(const char* prefix, int prefixType, int rowsize, int groupsize,
                            const void* buf, int len, int ascii) noexcept {
    printHexDump(prefix, prefixType, rowsize, groupsize, static_cast<const unsigned char*>(buf),
                 len, ascii != 0);
}

DLK_API void print_hex_dump_bytes(const char* prefix, int prefixType, const void* buf,
                                  int len) noexcept {
    printHexDump(prefix, prefixType, 16, 1, static_cast<const unsigned char*>(buf), len, true);
}

// The caller owns the returned text and releases it with free().
DLK_API char* format_hex_buf(const char* prefix, int prefixType, int rowsize, int groupsize,
                             const void* buf, int len, int ascii) noexcept {
    return formatHexDump(prefix, prefixType, rowsize, groupsize,
                         static_cast<const unsigned char*>(buf), len, ascii != 0);
}

}  // extern "C"
