// Hex conversion and dump.
//
// The row layout: bytes as "xx" pairs separated by one space, or groups of
// 2, 4 or 8 bytes read as one native integer and printed with 4, 8 or 16
// digits; then, with ascii, spaces up to the ASCII column and the bytes as
// characters (printable ASCII as it stands, everything else '.'). The ASCII
// column of a group row follows the row's own group count; that of a byte
// row follows the row size, so a short last row keeps its text aligned with
// the full rows above it.
#include "utils/hex_dump.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/mman.h>

#include "common/c_boundary.h"

namespace dlk::util {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The two digits of every byte value, for one store per byte.
constexpr std::array<std::array<char, 2>, 256> kPairs = [] {
    std::array<std::array<char, 2>, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[static_cast<size_t>(i)] = {kDigits[i >> 4], kDigits[i & 15]};
    }
    return t;
}();

// Each byte value as the ASCII column shows it: printable ASCII (0x20-0x7e)
// as it stands, '.' for the rest.
constexpr std::array<char, 256> kPrintable = [] {
    std::array<char, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[static_cast<size_t>(i)] = (i >= 0x20 && i <= 0x7e) ? char(i) : '.';
    return t;
}();

inline void putPair(char* out, unsigned char b) noexcept { std::memcpy(out, kPairs[b].data(), 2); }

// "xx " and one spare byte per byte value: one 4-byte store writes a pair and
// its separator (the spare byte is overwritten by the next store).
constexpr std::array<uint32_t, 256> kTriples = [] {
    std::array<uint32_t, 256> t{};
    for (size_t i = 0; i < 256; ++i) {
        const auto hi = static_cast<uint32_t>(static_cast<unsigned char>(kDigits[i >> 4]));
        const auto lo = static_cast<uint32_t>(static_cast<unsigned char>(kDigits[i & 15]));
        t[i] = std::endian::native == std::endian::little
                   ? hi | lo << 8 | uint32_t{' '} << 16 | uint32_t{' '} << 24
                   : hi << 24 | lo << 16 | uint32_t{' '} << 8 | uint32_t{' '};
    }
    return t;
}();

// The native value of a group of width bytes (2, 4 or 8), as 2*width digits.
void putGroup(char* out, const unsigned char* p, int width) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        // The most significant byte comes last in memory and is printed first.
        for (int k = 0; k < width; ++k) putPair(out + 2 * k, p[width - 1 - k]);
        return;
    }
    uint64_t v = 0;
    switch (width) {
        case 2: {
            uint16_t x;
            std::memcpy(&x, p, 2);
            v = x;
            break;
        }
        case 4: {
            uint32_t x;
            std::memcpy(&x, p, 4);
            v = x;
            break;
        }
        default:
            std::memcpy(&v, p, 8);
            break;
    }
    for (int i = 2 * width - 1; i >= 0; --i) {
        out[i] = kDigits[v & 15];
        v >>= 4;
    }
}

int effectiveGroupSize(int groupsize, int len) noexcept {
    if ((groupsize == 2 || groupsize == 4 || groupsize == 8) && len % groupsize == 0)
        return groupsize;
    return 1;
}

const char* orEmpty(const char* s) noexcept { return s != nullptr ? s : ""; }

// "%.8x" of a non-negative offset: always exactly 8 digits here.
char* putOffset(char* out, unsigned offset) noexcept {
    for (int i = 3; i >= 0; --i, offset >>= 8) putPair(out + 2 * i, offset & 0xFF);
    return out + 8;
}

// "%p" as the C library prints it: "(nil)" or 0x and the digits without
// leading zeros.
char* putAddress(char* out, const void* p) noexcept {
    auto v = reinterpret_cast<uintptr_t>(p);
    if (v == 0) {
        std::memcpy(out, "(nil)", 5);
        return out + 5;
    }
    char tmp[2 * sizeof v];
    int n = 0;
    while (v != 0) {
        tmp[n++] = kDigits[v & 15];
        v >>= 4;
    }
    *out++ = '0';
    *out++ = 'x';
    while (n > 0) *out++ = tmp[--n];
    return out;
}

// A dump of tens of megabytes is written once from start to end: asking for
// large pages saves most of the page faults of the fresh block (for smaller
// dumps clearing whole large pages costs more than it saves). Only the
// page-aligned inside of the block is advised; where large pages do not
// exist the advice is simply refused.
void preferLargePages(char* block, size_t bytes) noexcept {
    constexpr size_t kLarge = size_t{2} << 20;
    if (bytes < 16 * kLarge) return;
    const auto start = (reinterpret_cast<uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kLarge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// The length putAddress gives.
size_t addressLength(const void* p) noexcept {
    const auto v = reinterpret_cast<uintptr_t>(p);
    if (v == 0) return 5;
    return 2 + (static_cast<size_t>(std::bit_width(v)) + 3) / 4;
}

// The length of a row's text in a buffer that holds any row.
size_t rowTextLength(int len, int rowsize, int groupsize, bool ascii) noexcept {
    const auto count = static_cast<size_t>(len);
    const int group = effectiveGroupSize(groupsize, len);
    size_t hex, column;
    if (group > 1) {
        const size_t ngroups = count / static_cast<size_t>(group);
        hex = (2 * static_cast<size_t>(group) + 1) * ngroups - 1;
        column = hex + 3;
    } else {
        hex = 3 * count - 1;
        column = 3 * static_cast<size_t>(rowsize) + 2;
    }
    return ascii ? column - 1 + count : hex;
}

}  // namespace

char* bin2hex(char* dst, const unsigned char* src, unsigned len) noexcept {
    if (dst == nullptr || src == nullptr) return dst;
    for (unsigned i = 0; i < len; ++i, dst += 2) putPair(dst, src[i]);
    return dst;
}

int hexToBin(char ch) noexcept {
    if (ch >= '0' && ch <= '9') return ch - '0';
    const char lower = static_cast<char>(ch | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

namespace {

// The ASCII column of 8 bytes at once: each byte in 0x20..0x7e stays, every
// other becomes '.'. Per byte, without carries between bytes: b + 0x60 has
// its top bit set when b >= 0x20, b + 0x01 when b >= 0x7f (for b < 0x80; a
// byte with its own top bit set is never printable).
inline void putPrintable8(char* out, const unsigned char* in) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t v;
    std::memcpy(&v, in, 8);
    const uint64_t low7 = v & ~kHigh;
    const uint64_t atLeastSpace = low7 + 0x60 * kOnes;
    const uint64_t atLeastDel = low7 + 0x01 * kOnes;
    const uint64_t printable = atLeastSpace & ~atLeastDel & ~v & kHigh;
    const uint64_t keep = (printable >> 7) * 0xFF;
    const uint64_t out64 = (v & keep) | (uint64_t{'.'} * kOnes & ~keep);
    std::memcpy(out, &out64, 8);
}

// One row into a buffer that holds any row (kLineBufLen bytes or more):
// nothing can be cut, so no write is checked.
size_t hexDumpFullLine(const unsigned char* buf, size_t count, int rowsize, int group,
                       char* linebuf, bool ascii) noexcept {
    size_t lx;
    size_t asciiColumn;
    if (group > 1) {
        const auto width = static_cast<size_t>(group);
        const size_t ngroups = count / width;
        char* out = linebuf;
        for (size_t j = 0; j < ngroups; ++j) {
            putGroup(out, buf + j * width, group);
            out[2 * width] = ' ';
            out += 2 * width + 1;
        }
        lx = static_cast<size_t>(out - linebuf) - 1;
        asciiColumn = (2 * width + 1) * ngroups + 2;
    } else {
        for (size_t j = 0; j < count; ++j) std::memcpy(linebuf + 3 * j, &kTriples[buf[j]], 4);
        lx = 3 * count - 1;
        asciiColumn = 3 * static_cast<size_t>(rowsize) + 2;
    }
    if (ascii) {
        while (lx < asciiColumn - 1) linebuf[lx++] = ' ';
        size_t j = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; j + 8 <= count; j += 8) putPrintable8(linebuf + lx + j, buf + j);
        }
        for (; j < count; ++j) linebuf[lx + j] = kPrintable[buf[j]];
        lx += count;
    }
    linebuf[lx] = '\0';
    return lx;
}

}  // namespace

size_t hexDumpLine(const unsigned char* buf, int len, int rowsize, int groupsize, char* linebuf,
                   size_t linebuflen, bool ascii) noexcept {
    if (linebuf == nullptr || linebuflen == 0) return 0;
    rowsize = dumpRowSize(rowsize);
    if (buf == nullptr || len <= 0) {
        linebuf[0] = '\0';
        return 0;
    }
    len = std::min(len, rowsize);
    const int group = effectiveGroupSize(groupsize, len);
    const auto count = static_cast<size_t>(len);
    if (linebuflen >= kLineBufLen)
        return hexDumpFullLine(buf, count, rowsize, group, linebuf, ascii);
    size_t lx = 0;
    size_t asciiColumn;
    if (group > 1) {
        const auto width = static_cast<size_t>(group);
        const size_t ngroups = count / width;
        // A group is written whole, with its separator, or not at all, and
        // always leaves room for the terminator.
        for (size_t j = 0; j < ngroups; ++j) {
            const size_t need = (j != 0 ? 1 : 0) + 2 * width;
            if (lx + need >= linebuflen) break;
            if (j != 0) linebuf[lx++] = ' ';
            putGroup(linebuf + lx, buf + j * width, group);
            lx += 2 * width;
        }
        asciiColumn = (2 * width + 1) * ngroups + 2;
    } else {
        size_t j = 0;
        for (; j < count && lx + 3 <= linebuflen; ++j) {
            putPair(linebuf + lx, buf[j]);
            linebuf[lx + 2] = ' ';
            lx += 3;
        }
        if (j != 0) --lx;
        asciiColumn = 3 * static_cast<size_t>(rowsize) + 2;
    }
    if (ascii) {
        while (lx < linebuflen - 1 && lx < asciiColumn - 1) linebuf[lx++] = ' ';
        for (size_t j = 0; j < count && lx + 2 < linebuflen; ++j)
            linebuf[lx++] = kPrintable[buf[j]];
    }
    linebuf[lx] = '\0';
    return lx;
}

char* formatHexDump(const char* prefix, int prefixType, int rowsize, int groupsize,
                    const unsigned char* buf, int len, bool ascii) noexcept {
    prefix = orEmpty(prefix);
    rowsize = dumpRowSize(rowsize);
    if (buf == nullptr || len < 0) len = 0;
    const size_t prefixLen = std::strlen(prefix);
    // The exact length of the text, so that its one block is allocated once
    // and never more than needed; the slack lets the last row be written with
    // the unchecked writer, which may store a little past the row's end.
    size_t bound = 1 + kLineBufLen;
    for (int64_t i = 0; i < len; i += rowsize) {
        const auto rowLen = static_cast<int>(std::min<int64_t>(rowsize, len - i));
        const size_t head = prefixType == 1 ? addressLength(buf + i) : 8;
        bound += prefixLen + head + 2 + rowTextLength(rowLen, rowsize, groupsize, ascii) + 1;
    }
    std::unique_ptr<char, decltype(&std::free)> text(static_cast<char*>(std::malloc(bound)),
                                                     &std::free);
    if (!text) outOfMemoryExit();
    preferLargePages(text.get(), bound);
    char* out = text.get();
    // 64-bit offsets: the last step past a length near INT_MAX must not wrap.
    for (int64_t i = 0; i < len; i += rowsize) {
        const auto rowLen = static_cast<int>(std::min<int64_t>(rowsize, len - i));
        std::memcpy(out, prefix, prefixLen);
        out += prefixLen;
        out = prefixType == 1 ? putAddress(out, buf + i) : putOffset(out, static_cast<unsigned>(i));
        *out++ = ':';
        *out++ = ' ';
        out += hexDumpLine(buf + i, rowLen, rowsize, groupsize, out, kLineBufLen, ascii);
        *out++ = '\n';
    }
    *out = '\0';
    return text.release();
}

void printHexDump(const char* prefix, int prefixType, int rowsize, int groupsize,
                  const unsigned char* buf, int len, bool ascii) noexcept {
    prefix = orEmpty(prefix);
    rowsize = dumpRowSize(rowsize);
    if (buf == nullptr) len = 0;
    char line[kLineBufLen];
    for (int64_t i = 0; i < len; i += rowsize) {
        const auto rowLen = static_cast<int>(std::min<int64_t>(rowsize, len - i));
        hexDumpLine(buf + i, rowLen, rowsize, groupsize, line, sizeof line, ascii);
        if (prefixType == 1) {
            std::printf("%s%p: %s\n", prefix, static_cast<const void*>(buf + i), line);
        } else {
            std::printf("%s%.8x: %s\n", prefix, static_cast<unsigned>(i), line);
        }
    }
    std::printf("\n");
}

}  // namespace dlk::util
