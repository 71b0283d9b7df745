#include "common/descriptor_table.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dlk {

namespace {

std::atomic<std::size_t> g_reserved{0};

}  // namespace

void reserveDescriptorTable(std::size_t count) noexcept {
    if (count == 0) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        count > limit.rlim_cur) {
        count = static_cast<std::size_t>(limit.rlim_cur);
    }
    if (count == 0 || count > static_cast<std::size_t>(INT_MAX)) return;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return;
    // F_DUPFD takes the lowest free descriptor at or above the number, so an
    // open descriptor there is left alone.
    const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (high >= 0) {
        ::close(high);
        // The table held descriptor `high`, so it has at least high + 1 slots.
        const auto made = static_cast<std::size_t>(high) + 1;
        std::size_t seen = g_reserved.load();
        while (seen < made && !g_reserved.compare_exchange_weak(seen, made)) {
        }
    }
    ::close(probe);
}

std::size_t reservedDescriptors() noexcept { return g_reserved.load(); }

bool singleThreaded() noexcept {
    // Field 20 of /proc/self/stat; the command name (field 2) is in
    // parentheses and may hold spaces, so counting starts after its ')'.
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    int field = 2;
    while (*p != '\0' && field < 20) {
        if (*p++ == ' ') ++field;
    }
    return field == 20 && std::strtol(p, nullptr, 10) == 1;
}

}  // namespace dlk
