/*
 * Turns a subject, a list of addresses or a time into header text, and tests strings before they
 * go into a command or header. No state is kept between calls, so the order of calls is free
 * except for one rule: addressHeader copies its addresses unchecked, so isSafeAddress has to hold
 * for them beforehand. subjectHeader needs no such check, since it replaces line breaks itself and
 * passes text that is not plain, or is too long, through base64.
 */
#include "Framework/Network/smtp_message.h"

#include <cstdio>
#include <cstdlib>

namespace dlk::net::smtp {

namespace {

// RFC 5322 allows 998 characters per line; stay well below it.
constexpr std::size_t kMaxLine = 900;
// Bytes of UTF-8 text per encoded word: 45 bytes give 60 base64 characters,
// so each word stays within the 75 characters an encoded word may have.
constexpr std::size_t kWordBytes = 45;

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size is unsigned: size - 2 would wrap to a huge number for
    // inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += kAlphabet[v & 0x3F];
    }
    // One byte left over gives two characters and two '=', two bytes give three and one: "M"
    // becomes TQ== and "Ma" becomes TWE=.
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += (i + 1 < in.size()) ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool hasControlCharacter(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

bool isSafeAddress(std::string_view address) {
    return !hasControlCharacter(address) && address.find_first_of("<>") == std::string_view::npos;
}

std::string subjectHeader(std::string_view subject) {
    std::string clean(subject);
    bool plain = true;
    for (char& c : clean) {
        if (c == '\r' || c == '\n') c = ' ';
        auto u = static_cast<unsigned char>(c);
        // u is read after the replacement, so a former line break counts as a space and does not
        // force encoding; a tab is accepted as plain too.
        if (u < 0x20 || u > 0x7E) plain = plain && c == '\t';
    }
    std::string out = "Subject: ";
    if (plain && out.size() + clean.size() <= kMaxLine) return out + clean;

    // Encoded words, split only between UTF-8 characters so that every word
    // decodes on its own.
    std::string_view rest(clean);
    bool first = true;
    while (!rest.empty() || first) {
        // With 44 ASCII bytes before a two-byte character, rest[45] is that character's second
        // byte, so n drops to 44 and the character opens the next word.
        std::size_t n = rest.size() < kWordBytes ? rest.size() : kWordBytes;
        while (n > 0 && n < rest.size() && isContinuationByte(rest[n])) --n;
        // Only 45 continuation bytes in a row, which is not valid UTF-8, bring n down to 0; the
        // full chunk is taken then, as an empty one would never end the loop.
        if (n == 0) n = rest.size() < kWordBytes ? rest.size() : kWordBytes;
        if (!first) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(rest.substr(0, n)) + "?=";
        rest.remove_prefix(n);
        first = false;
    }
    return out;
}

std::string addressHeader(std::string_view name, const std::vector<std::string>& addresses) {
    std::string out(name);
    out += ':';
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& a = addresses[i];
        std::string item = "<" + a + ">";
        if (i > 0) out += ',';
        // The 1 counts the space added below, which after a fold is also the white space that
        // marks a continuation line. The comma stays on the line before.
        if (i > 0 && out.size() - lineStart + 1 + item.size() > kMaxLine) {
            out += "\r\n";
            lineStart = out.size();
        }
        out += ' ';
        out += item;
    }
    return out;
}

std::string dateHeader(std::time_t now) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&now, &tm);
    long offMin = tm.tm_gmtoff / 60;
    char sign = offMin < 0 ? '-' : '+';
    // The sign is taken off first so that / and % both give non-negative parts: -12600 seconds are
    // -210 minutes, printed as -0330.
    offMin = std::labs(offMin);
    char buf[64];
    std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offMin / 60, offMin % 60);
    return buf;
}

}  // namespace dlk::net::smtp
