// Random lengths, row sizes, group sizes and line-buffer sizes for the hex
// dump: hex_dump_to_buffer must stay inside a buffer of exactly linebuflen
// bytes and match the reference layout; format_hex_buf must match the
// reference dump.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dlk_hex.h"
#include "utils/hex_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int rowsize =
        in.ConsumeBool() ? in.PickValueInArray({16, 32}) : in.ConsumeIntegral<int>();
    const int groupsize =
        in.ConsumeBool() ? in.PickValueInArray({1, 2, 4, 8}) : in.ConsumeIntegralInRange(-2, 17);
    const bool ascii = in.ConsumeBool();
    const int prefixType = in.ConsumeIntegralInRange(-1, 3);
    const size_t linebuflen = in.ConsumeIntegralInRange<size_t>(0, 160);
    const std::string prefix = in.ConsumeRandomLengthString(24);
    const int wantLen = in.ConsumeIntegralInRange(-8, 800);
    const std::vector<unsigned char> bytes = in.ConsumeRemainingBytes<unsigned char>();
    const int len = wantLen < 0 ? wantLen : std::min(wantLen, static_cast<int>(bytes.size()));
    // A heap block of exactly the bytes the caller passes, so that any write or
    // read beyond them is caught.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(buf.get(), bytes.data(), bytes.size());

    std::unique_ptr<char[]> line(new char[linebuflen == 0 ? 1 : linebuflen]);
    if (linebuflen == 0) line[0] = '#';
    const int n =
        hex_dump_to_buffer(buf.get(), len, rowsize, groupsize, line.get(), linebuflen, ascii);
    if (linebuflen == 0) {
        if (n != 0 || line[0] != '#') std::abort();
    } else {
        if (n < 0 || static_cast<size_t>(n) >= linebuflen || line[static_cast<size_t>(n)] != '\0')
            std::abort();
        const std::string want =
            dlk::test::modelHexLine(buf.get(), len, rowsize, groupsize, linebuflen, ascii);
        if (want != std::string(line.get(), static_cast<size_t>(n))) std::abort();
    }

    std::unique_ptr<char, decltype(&std::free)> text(
        format_hex_buf(prefix.c_str(), prefixType, rowsize, groupsize, buf.get(), len, ascii),
        &std::free);
    if (!text) std::abort();
    if (dlk::test::modelHexDump(prefix.c_str(), prefixType, rowsize, groupsize, buf.get(), len,
                                ascii) != text.get())
        std::abort();
    return 0;
}
