#include "log/log_console_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "common/c_boundary.h"
#include "log/log_line.h"

namespace dlk::log {

namespace {

// Writes every byte unless the console fails; false then.
bool writeAll(const char* p, std::size_t left, int& error) {
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ConsoleSink::ConsoleSink() {
    try {
        bytes_.reserve(16384);
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
}

void ConsoleSink::write(const SinkBatch& batch) noexcept {
    bytes_.clear();
    std::uint64_t lines = 0;
    try {
        for (const SinkLine& l : batch.lines) {
            if (l.item->bPrinted != 0) continue;
            appendConsole(bytes_, batch.line(l), l.item->level);
            ++lines;
        }
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();  // the line buffer cannot grow
    }
    if (bytes_.empty()) return;
    int error = 0;
    flockfile(stdout);
    fflush_unlocked(stdout);
    const bool written = writeAll(bytes_.data(), bytes_.size(), error);
    funlockfile(stdout);
    if (!written) countLost(lines, error);
    // A huge text leaves no huge buffer behind.
    if (bytes_.capacity() > (1u << 20)) std::string().swap(bytes_);
}

}  // namespace dlk::log
