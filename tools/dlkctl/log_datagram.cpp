/*
 * Decodes log datagrams, maps a level to its letter and colour, and counts lost datagrams.
 * decodeLogDatagram yields the level that levelLetter and levelColor take and the pid and sequence
 * number that SequenceTracker::note needs, while the port comes from the caller. The tracker alone
 * keeps state between calls.
 */
#include "tools/dlkctl/log_datagram.h"

namespace dlk::tools {

namespace {

std::uint32_t be32(const unsigned char* p) {
    // Each byte is widened before its shift, since an int could not hold a top byte of 0x80 or
    // more shifted by 24.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

std::optional<LogDatagram> decodeLogDatagram(const unsigned char* data, std::size_t size) {
    // A datagram of exactly 18 bytes is accepted and gives an empty text.
    if (data == nullptr || size < kDatagramHeader) return std::nullopt;
    LogDatagram d;
    d.seq = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    d.pid = be32(data + 2);
    d.seconds = be32(data + 6);
    d.micros = be32(data + 10);
    d.level = be32(data + 14);
    d.text.assign(reinterpret_cast<const char*>(data + kDatagramHeader), size - kDatagramHeader);
    return d;
}

const char* levelLetter(std::uint32_t level) {
    // Matches whole values: 0x3, two levels at once, gives "?".
    switch (level) {
        case 0x1:
            return "F";
        case 0x2:
            return "E";
        case 0x4:
            return "W";
        case 0x8:
            return "D";
        case 0x10:
            return "I";
        case 0x20:
            return "T";
        case 0x40:
            return "C";
        case 0x80:
            return "V";
        case 0x100:
            return "S";
        case 0x200:
            return "U";
        case 0xFFFFFFFFu:
            return "A";
        default:
            return "?";
    }
}

// Tests bits, so a combined level takes the first match: 0x6 is red through its 0x2.
const char* levelColor(std::uint32_t level) {
    // The same ordered tests as the library's console output.
    if ((level & 0x3) != 0) return "\033[31;48m\033[1m";
    if ((level & 0x204) != 0) return "\033[33;48m\033[1m";
    if ((level & 0x60) != 0) return "\033[34;48m\033[1m";
    if ((level & 0x80) != 0) return "\033[32;48m\033[1m";
    return "";
}

std::uint32_t SequenceTracker::note(std::uint16_t port, std::uint32_t pid, std::uint16_t seq) {
    auto key = std::make_pair(port, pid);
    auto it = last_.find(key);
    if (it == last_.end()) {
        last_.emplace(key, seq);
        return 0;
    }
    // The casts wrap at 16 bits, so 0 is expected after 65535. After 10, a 13 gives 13 - 11 = 2
    // lost, and a repeated 10 gives 0xFFFF, a step back.
    std::uint16_t expected = static_cast<std::uint16_t>(it->second + 1);
    std::uint16_t gap = static_cast<std::uint16_t>(seq - expected);
    // A step back (more than half the number space ahead) is a late or
    // repeated datagram: not a loss, and the newest number stays the mark.
    if (gap >= 0x8000) return 0;
    it->second = seq;
    return gap;
}

}  // namespace dlk::tools
