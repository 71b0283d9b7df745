// Hex conversion and the dump layout, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "dlk_hex.h"
#include "utils/hex_model.h"

namespace {

using dlk::test::modelHexDump;
using dlk::test::modelHexLine;

// Checks the hex functions two ways: hand-written strings fix the exact layout, and modelHexLine
// and modelHexDump supply the expected text for sweeps over many sizes. The table cases compare
// function and model with the same literal, so the model is itself tied to known text. Input comes
// from iota, which counts upward from a start value: iota(3, 0x41) is 41 42 43, and a misplaced
// byte shows at once.
std::vector<unsigned char> iota(size_t n, unsigned char first) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Builds the string from the returned length, not from the terminator, so a wrong count shows as
// missing or extra characters. The default of 131 holds the longest row: 32 single bytes take 95
// characters, then come two spaces, 32 letters and the terminator, 130 in all.
std::string line(const std::vector<unsigned char>& b, int len, int rowsize, int groupsize,
                 bool ascii, size_t linebuflen = 131) {
    std::vector<char> out(linebuflen + 1, '#');
    const int n =
        hex_dump_to_buffer(b.data(), len, rowsize, groupsize, out.data(), linebuflen, ascii);
    return std::string(out.data(), static_cast<size_t>(n));
}

// Owns the allocated text and releases it with free. A null result records a failure but returns
// an empty string, so the calling test can go on.
std::string formatted(const char* prefix, int prefixType, int rowsize, int groupsize,
                      const void* buf, int len, int ascii) {
    std::unique_ptr<char, decltype(&std::free)> text(
        format_hex_buf(prefix, prefixType, rowsize, groupsize, buf, len, ascii), &std::free);
    EXPECT_NE(text, nullptr);
    return text ? std::string(text.get()) : std::string();
}

TEST(UtilsHex, Bin2HexWritesTwoLowerCaseDigitsPerByteAndNoTerminator) {
    const unsigned char src[] = {0xAB, 0x01};
    // Two bytes give four digits, so the two '#' left at the end show that no terminator was
    // written.
    char dst[6] = {'#', '#', '#', '#', '#', '#'};
    EXPECT_EQ(DLK_bin2hex(dst, src, 2), dst + 4);
    EXPECT_EQ(std::string(dst, 6), "ab01##");
    EXPECT_EQ(DLK_bin2hex(dst, src, 0), dst);
}

TEST(UtilsHex, HexToBinReadsOneDigitOfEitherCase) {
    // The rejected characters sit beside the valid ranges: '/' and ':' around the digits, '@' and
    // 'G' around A to F, '`' and 'g' around a to f. '\xC1' and '\xE1' are 'A' and 'a' with the top
    // bit set.
    const struct {
        char ch;
        int want;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},    {'B', 11},
                 {'b', 11}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1},    {'\0', -1},
                 {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\xC1', -1}, {'\xE1', -1}};
    for (const auto& c : cases) EXPECT_EQ(hex_to_bin(c.ch), c.want) << int(c.ch);
}

struct LineCase {
    const char* name;
    std::vector<unsigned char> bytes;
    int len, rowsize, groupsize, ascii;
    std::string want;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class UtilsHexLine : public testing::TestWithParam<LineCase> {};

TEST_P(UtilsHexLine, MatchesTheLayout) {
    const LineCase& c = GetParam();
    EXPECT_EQ(line(c.bytes, c.len, c.rowsize, c.groupsize, c.ascii != 0), c.want);
    EXPECT_EQ(modelHexLine(c.bytes.data(), c.len, c.rowsize, c.groupsize, 131, c.ascii != 0),
              c.want);
}

const std::string k41to50 = "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50";

// Multi-byte groups print as host integers, so the literals assume a little-endian machine: 1, 2,
// 3, 4 becomes 04030201. Six bytes do not divide into groups of four and fall back to single
// bytes. In single-byte rows the row size fixes the ASCII column: three bytes of 16 take 8
// characters plus 41 spaces, which is 49, the same as 47 plus 2 in a full row. With larger groups
// the letters come two spaces after the groups present, as in TwoByteGroupsAscii.
INSTANTIATE_TEST_SUITE_P(
    Layouts, UtilsHexLine,
    testing::Values(
        LineCase{"BytesWithAscii", iota(16, 0x41), 16, 16, 1, 1, k41to50 + "  ABCDEFGHIJKLMNOP"},
        LineCase{"BytesNoAscii", iota(16, 0x41), 16, 16, 1, 0, k41to50},
        LineCase{"FourByteGroup", {1, 2, 3, 4}, 4, 16, 4, 0, "04030201"},
        LineCase{"GroupNotDividing", iota(6, 1), 6, 16, 4, 0, "01 02 03 04 05 06"},
        LineCase{"RowSize20Is16", iota(20, 0x41), 20, 20, 1, 1, k41to50 + "  ABCDEFGHIJKLMNOP"},
        LineCase{"GroupSize3IsBytes", iota(6, 1), 6, 16, 3, 0, "01 02 03 04 05 06"},
        LineCase{"GroupSize0IsBytes", iota(4, 1), 4, 16, 0, 0, "01 02 03 04"},
        LineCase{"TwoByteGroupsAscii", iota(8, 0x61), 8, 16, 2, 1, "6261 6463 6665 6867  abcdefgh"},
        LineCase{"EightByteGroups", iota(16, 0), 16, 16, 8, 0, "0706050403020100 0f0e0d0c0b0a0908"},
        LineCase{"ShortLastByteRowKeepsColumn", iota(3, 0x41), 3, 16, 1, 1,
                 "41 42 43" + std::string(41, ' ') + "ABC"},
        LineCase{"ShortRow32KeepsColumn", iota(2, 0x30), 2, 32, 1, 1,
                 "30 31" + std::string(92, ' ') + "01"},
        LineCase{"Full32ByteRow", iota(32, 0x40), 32, 32, 1, 1,
                 "40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 52 53 54 55 56 57 58 59 "
                 "5a 5b 5c 5d 5e 5f  @ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"},
        LineCase{"UnprintableAsDots",
                 {0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff},
                 7,
                 16,
                 1,
                 1,
                 "00 1f 20 7e 7f 80 ff" + std::string(29, ' ') + ".. ~..."},
        LineCase{"LongerThanRowUsesOneRow", iota(40, 0x41), 40, 32, 4, 0,
                 "44434241 48474645 4c4b4a49 504f4e4d 54535251 58575655 5c5b5a59 605f5e5d"},
        LineCase{"ZeroLength", iota(4, 1), 0, 16, 1, 1, ""},
        LineCase{"NegativeLength", iota(4, 1), -5, 16, 1, 1, ""}),
    [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// Every buffer size from 0 to past the longest row: nothing is written past
// linebuflen, the text is terminated inside, the result is its length, and
// the text is what the layout rules give for that size.
TEST(UtilsHex, NeverWritesPastTheLineBuffer) {
    const struct {
        int len, rowsize, groupsize, ascii;
    } configs[] = {{16, 16, 1, 1}, {32, 32, 1, 1}, {5, 16, 1, 1},  {16, 16, 2, 1},
                   {32, 32, 8, 1}, {16, 16, 4, 0}, {12, 16, 4, 1}, {7, 32, 1, 0}};
    const auto bytes = iota(32, 0x30);
    for (const auto& c : configs) {
        for (size_t size = 0; size <= 140; ++size) {
            // The eight bytes past size are a guard zone: the call is told only size, so a changed
            // '#' there is an overrun.
            std::vector<char> buf(size + 8, '#');
            const int n = hex_dump_to_buffer(bytes.data(), c.len, c.rowsize, c.groupsize,
                                             buf.data(), size, c.ascii);
            for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << size;
            // With no room even for a terminator nothing may be written, so the terminator checks
            // below do not apply.
            if (size == 0) {
                ASSERT_EQ(n, 0);
                continue;
            }
            ASSERT_LT(static_cast<size_t>(n), size);
            ASSERT_EQ(buf[static_cast<size_t>(n)], '\0');
            ASSERT_EQ(std::strlen(buf.data()), static_cast<size_t>(n));
            ASSERT_EQ(std::string(buf.data()),
                      modelHexLine(bytes.data(), c.len, c.rowsize, c.groupsize, size, c.ascii))
                << "size " << size << " group " << c.groupsize;
        }
    }
}

TEST(UtilsHex, TinyLineBuffers) {
    const auto b = iota(16, 0x41);
    EXPECT_EQ(line(b, 16, 16, 1, true, 1), "");
    EXPECT_EQ(line(b, 16, 16, 1, false, 2), "");
    EXPECT_EQ(line(b, 16, 16, 1, false, 3), "41");
    // A sixth character would fit before the terminator, but it would be a trailing space, so the
    // text ends after "42".
    EXPECT_EQ(line(b, 16, 16, 1, false, 7), "41 42");
    EXPECT_EQ(line(b, 16, 16, 1, true, 52), k41to50 + "  A");
    // Only whole groups, then padding as far as the buffer allows.
    EXPECT_EQ(line(b, 16, 16, 4, false, 9), "44434241");
    EXPECT_EQ(line(b, 16, 16, 4, false, 8), "");
    // Eight digits and three spaces fill the 11 characters before the terminator, so the padding
    // is cut off before the ASCII column.
    EXPECT_EQ(line(b, 16, 16, 4, true, 12), "44434241   ");
}

TEST(UtilsHex, PrintsOffsetsAndEndsWithAnEmptyLine) {
    const auto b = iota(20, 0x41);
    testing::internal::CaptureStdout();
    // The second row has four bytes: 11 characters and 38 spaces bring its letters to column 49,
    // under those of the first row. The closing empty line is the only output for zero or negative
    // lengths.
    print_hex_dump("dump ", 2, 16, 1, b.data(), 20, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "dump 00000000: " + k41to50 + "  ABCDEFGHIJKLMNOP\n" + "dump 00000010: 51 52 53 54" +
                  std::string(38, ' ') + "QRST\n\n");

    for (int len : {0, -1}) {
        testing::internal::CaptureStdout();
        print_hex_dump("x", 0, 16, 1, b.data(), len, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    }
}

TEST(UtilsHex, PrefixTypeOnePrintsRowAddresses) {
    const auto b = iota(40, 0);
    char want[256];
    // The address differs between runs, so it is formatted here with %p. The second row starts at
    // byte 32, which holds 0x20, and the newline in the search ties the address to a line start.
    std::snprintf(want, sizeof want, "%p: ", static_cast<const void*>(b.data() + 32));
    const std::string text = formatted("", 1, 32, 1, b.data(), 40, 0);
    EXPECT_NE(text.find(std::string("\n") + want + "20 21 22 23 24 25 26 27\n"), std::string::npos)
        << text;
    EXPECT_EQ(text, modelHexDump("", 1, 32, 1, b.data(), 40, false));
}

// format_hex_buf gives exactly what print_hex_dump prints, without its final
// empty line, for every row size, group size, prefix type and ASCII setting.
TEST(UtilsHex, FormatMatchesPrintForEveryLayout) {
    const auto bytes = iota(100, 0x20);
    // Row size 7 and group size 3 cover values outside the regular layouts, and the lengths fall
    // on both sides of row ends, such as 15, 16 and 17.
    for (int rowsize : {16, 32, 7}) {
        for (int group : {1, 2, 4, 8, 3}) {
            for (int prefixType : {0, 1, 2}) {
                for (int ascii : {0, 1}) {
                    for (int len : {1, 4, 15, 16, 17, 32, 33, 64, 100}) {
                        const std::string text =
                            formatted("pre:", prefixType, rowsize, group, bytes.data(), len, ascii);
                        testing::internal::CaptureStdout();
                        print_hex_dump("pre:", prefixType, rowsize, group, bytes.data(), len,
                                       ascii);
                        // The capture ends before the assertions, so a failure message is not
                        // swallowed by it.
                        const std::string printed = testing::internal::GetCapturedStdout();
                        ASSERT_EQ(text + "\n", printed);
                        ASSERT_EQ(text, modelHexDump("pre:", prefixType, rowsize, group,
                                                     bytes.data(), len, ascii != 0));
                    }
                }
            }
        }
    }
}

TEST(UtilsHex, PrintBytesIsRowsOf16SingleBytesWithAscii) {
    const auto b = iota(40, 0x41);
    testing::internal::CaptureStdout();
    print_hex_dump_bytes("b ", 0, b.data(), 40);
    const std::string bytes = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bytes, modelHexDump("b ", 0, 16, 1, b.data(), 40, true) + "\n");
}

TEST(UtilsHex, EmptyDumpIsAnEmptyAllocatedText) {
    const unsigned char b[1] = {0};
    EXPECT_EQ(formatted("p", 0, 16, 1, b, 0, 1), "");
    EXPECT_EQ(formatted("p", 0, 16, 1, b, -7, 1), "");
    EXPECT_EQ(formatted("p", 0, 16, 1, nullptr, 5, 1), "");
    // A NULL prefix is an empty one.
    EXPECT_EQ(formatted(nullptr, 0, 16, 1, b, 1, 0), "00000000: 00\n");
}

}  // namespace
