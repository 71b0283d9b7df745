// The UDP log datagram the library's output thread sends, and the
// bookkeeping that finds lost datagrams by their sequence numbers.
//
// Layout, big-endian, packed: u16 sequence, u32 pid, u32 seconds,
// u32 microseconds, u32 level, then the text (no terminator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace dlk::tools {

inline constexpr std::size_t kDatagramHeader = 18;

struct LogDatagram {
    std::uint16_t seq = 0;
    std::uint32_t pid = 0;
    std::uint32_t seconds = 0;
    std::uint32_t micros = 0;
    std::uint32_t level = 0;
    std::string text;
};

// nullopt when the datagram is shorter than its header.
std::optional<LogDatagram> decodeLogDatagram(const unsigned char* data, std::size_t size);

// The level's letter as the library's console shows it ("E", "W", "V"...),
// "?" for anything that is not a single known level.
const char* levelLetter(std::uint32_t level);
// The console colour escape for a level (red, yellow, blue, green) or "".
const char* levelColor(std::uint32_t level);

// Remembers the last sequence number per sender (port and pid). note()
// returns how many datagrams went missing before this one: 0 when none, and
// 0 for a repeated or late (older) number, which leaves the mark unchanged.
// A restarted module has a new pid and so starts a new count.
class SequenceTracker {
public:
    std::uint32_t note(std::uint16_t port, std::uint32_t pid, std::uint16_t seq);

private:
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint16_t> last_;
};

}  // namespace dlk::tools
