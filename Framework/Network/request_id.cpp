#include "Framework/Network/request_id.h"

#include <sys/random.h>
#include <uuid/uuid.h>

namespace dlk::net {

std::string makeRequestId() {
    // A random (version 4) UUID from the kernel's generator in one call;
    // libuuid's generator asks the kernel the same and then re-seeds its own
    // on every id, a handful of system calls more per request.
    unsigned char b[16];
    if (::getrandom(b, sizeof b, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof b)) {
        uuid_generate_random(b);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof b; ++i) {
        if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
        text[at++] = kHex[b[i] >> 4];
        text[at++] = kHex[b[i] & 0x0F];
    }
    return text;
}

}  // namespace dlk::net
