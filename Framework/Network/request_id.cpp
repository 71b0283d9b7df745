#include "Framework/Network/request_id.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cstddef>
#include <cstring>
#include <mutex>

namespace dlk::net {

namespace {

// The kernel's random bytes, taken for 32 ids at a time: a burst of
// requests asks the kernel once per 32 instead of once each. Each thread
// has its own store; bytes are handed out once and wiped as they go.
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kStoreBytes = 32 * kIdBytes;

struct RandomStore {
    unsigned char bytes[kStoreBytes];
    std::size_t left = 0;  // unused bytes at the end of `bytes`
};

thread_local RandomStore t_store;

// A child made by fork(2) must not hand out the ids its parent will also
// hand out: its copy of the forking thread's store is dropped.
void dropStoreInChild() noexcept {
    std::memset(t_store.bytes, 0, sizeof t_store.bytes);
    t_store.left = 0;
}

bool takeRandom(unsigned char (&out)[kIdBytes]) noexcept {
    static std::once_flag atFork;
    std::call_once(atFork, [] { (void)pthread_atfork(nullptr, nullptr, dropStoreInChild); });
    RandomStore& s = t_store;
    if (s.left < kIdBytes) {
        if (::getrandom(s.bytes, sizeof s.bytes, GRND_NONBLOCK) !=
            static_cast<ssize_t>(sizeof s.bytes)) {
            s.left = 0;
            return false;
        }
        s.left = sizeof s.bytes;
    }
    unsigned char* from = s.bytes + (sizeof s.bytes - s.left);
    std::memcpy(out, from, kIdBytes);
    std::memset(from, 0, kIdBytes);
    s.left -= kIdBytes;
    return true;
}

}  // namespace

std::string makeRequestId() {
    // A random (version 4) UUID from the kernel's generator; libuuid's
    // generator asks the kernel the same and then re-seeds its own on every
    // id, a handful of system calls more per request. libuuid only when the
    // kernel's pool is not ready yet.
    unsigned char b[kIdBytes];
    if (!takeRandom(b)) uuid_generate_random(b);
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
