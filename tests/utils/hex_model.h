// A plain reference of the hex dump layout, written with printf formats, for
// the tests and the fuzz target to compare the library against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace dlk::test {

// The text hex_dump_to_buffer must leave in a linebuflen-byte buffer.
inline std::string modelHexLine(const unsigned char* buf, int len, int rowsize, int groupsize,
                                size_t linebuflen, bool ascii) {
    // Any rowsize but 16 or 32 counts as 16, so a caller passing 20 or 7 gets 16-byte rows.
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    if (len <= 0 || linebuflen == 0) return "";
    if (len > rowsize) len = rowsize;
    std::string s;
    size_t column;
    // The division test uses the length already cut to one row. Six bytes with groupsize 4 leave a
    // remainder, so the row falls back to single bytes.
    if ((groupsize == 2 || groupsize == 4 || groupsize == 8) && len % groupsize == 0) {
        const int n = len / groupsize;
        for (int j = 0; j < n; ++j) {
            char tmp[32];
            const char* sep = j ? " " : "";
            const unsigned char* p = buf + j * groupsize;
            if (groupsize == 2) {
                uint16_t v;
                std::memcpy(&v, p, 2);
                std::snprintf(tmp, sizeof tmp, "%s%4.4x", sep, v);
            } else if (groupsize == 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                std::snprintf(tmp, sizeof tmp, "%s%8.8x", sep, v);
            } else {
                unsigned long long v;
                std::memcpy(&v, p, 8);
                std::snprintf(tmp, sizeof tmp, "%s%16.16llx", sep, v);
            }
            // The extra 1 is the terminator's place. A group that does not fit is dropped whole:
            // eight digits need nine bytes, so an 8-byte buffer gets none.
            if (s.size() + std::strlen(tmp) + 1 > linebuflen) break;
            s += tmp;
        }
        // The column follows the groups present, not the row size. Four 2-byte groups give 5 * 4 +
        // 2 = 22, and padding the 19 characters to 21 leaves two spaces.
        column = static_cast<size_t>((2 * groupsize + 1) * n + 2);
    } else {
        // Each byte adds three characters, and the last space, removed below, makes room for the
        // terminator. A 3-byte buffer therefore still holds "41".
        for (int j = 0; j < len && s.size() + 3 <= linebuflen; ++j) {
            char tmp[4];
            std::snprintf(tmp, sizeof tmp, "%02x ", buf[j]);
            s += tmp;
        }
        if (!s.empty()) s.pop_back();
        column = static_cast<size_t>(3 * rowsize + 2);
    }
    if (ascii) {
        while (s.size() < linebuflen - 1 && s.size() < column - 1) s += ' ';
        // This bound is one stricter than the terminator needs: in 52 bytes, 49 characters of hex
        // and padding are followed by a single ASCII character.
        for (int j = 0; j < len && s.size() + 2 < linebuflen; ++j) {
            const unsigned char c = buf[j];
            s += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
        }
    }
    return s;
}

// The text format_hex_buf must return (print_hex_dump prints it and one
// more newline).
inline std::string modelHexDump(const char* prefix, int prefixType, int rowsize, int groupsize,
                                const unsigned char* buf, int len, bool ascii) {
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    std::string out;
    for (long i = 0; i < len; i += rowsize) {
        const int n = static_cast<int>(len - i < rowsize ? len - i : rowsize);
        const std::string line = modelHexLine(buf + i, n, rowsize, groupsize, 131, ascii);
        char head[64];
        // Only type 1 prints addresses; 0, 2 and other values all give the offset.
        if (prefixType == 1) {
            std::snprintf(head, sizeof head, "%p: ", static_cast<const void*>(buf + i));
        } else {
            std::snprintf(head, sizeof head, "%.8x: ", static_cast<unsigned>(i));
        }
        out += prefix;
        out += head;
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace dlk::test
