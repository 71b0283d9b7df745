#include "Framework/Network/new_file_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace dlk::net {

namespace {

constexpr mode_t kDefaultUmask = 022;

// The "Umask:" line of /proc/self/status (an octal number), or -1.
long reportedUmask() noexcept {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text + used, sizeof text - 1 - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        if (used == sizeof text - 1) break;
    }
    ::close(fd);
    text[used] = '\0';
    // The line comes near the start, well inside what was read.
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) return -1;
    char* end = nullptr;
    const long value = std::strtol(line + 7, &end, 8);
    if (end == line + 7 || value < 0 || value > 0777) return -1;
    return value;
}

}  // namespace

mode_t newFileMode() noexcept {
    const long reported = reportedUmask();
    const mode_t mask = reported < 0 ? kDefaultUmask : static_cast<mode_t>(reported);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace dlk::net
