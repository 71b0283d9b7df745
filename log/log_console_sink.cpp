#include "log/log_console_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "common/c_boundary.h"
#include "common/exit_budget.h"
#include "log/log_line.h"
#include "log/log_queue.h"

namespace dlk::log {

namespace {

constinit std::atomic<int> g_consoleFd{-2};  // -2: not taken yet

int consoleFd() {
    int fd = g_consoleFd.load(std::memory_order_acquire);
    // A writer used before the service started (tests, benchmarks) writes
    // to standard output as it is.
    return fd == -2 ? STDOUT_FILENO : fd;
}

// Flushes the module's own stdout stream when that cannot wait: its lock is
// free and the console takes bytes now. A stream whose owner is inside
// printf is left alone (its bytes follow at its next flush).
void flushModuleStream(int fd) {
    if (ftrylockfile(stdout) != 0) return;
    if (__fpending(stdout) > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) fflush_unlocked(stdout);
    }
    funlockfile(stdout);
}

// How long one wait may last: without an ending, as long as it takes;
// with one, until the exit budget's deadline (0 once it has passed).
int waitLimitMs() {
    if (!endingAsked()) return -1;
    return static_cast<int>(exit_budget::remaining().count());
}

}  // namespace

void takeConsole() noexcept {
    int expected = -2;
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (!g_consoleFd.compare_exchange_strong(expected, fd < 0 ? -1 : fd)) {
        if (fd >= 0) ::close(fd);
    }
}

ConsoleSink::ConsoleSink() {
    try {
        bytes_.reserve(16384);
        ends_.reserve(kBatchRecords);
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
}

void ConsoleSink::write(const SinkBatch& batch) noexcept {
    bytes_.clear();
    ends_.clear();
    try {
        for (const SinkLine& l : batch.lines) {
            if (l.item->bPrinted != 0) continue;
            appendConsole(bytes_, batch.line(l), l.item->level);
            ends_.push_back(bytes_.size());
        }
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();  // the line buffer cannot grow
    }
    const int fd = consoleFd();
    if (bytes_.empty() || fd < 0) return;
    flushModuleStream(fd);
    std::size_t done = 0;
    int error = 0;
    while (done < bytes_.size()) {
        const int limit = waitLimitMs();
        if (limit == 0) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1) {
                error = ETIMEDOUT;
                break;
            }
        } else {
            // The output thread's wake-up ends a wait too, so an ending
            // asked meanwhile bounds it from then on.
            pollfd p[2] = {{fd, POLLOUT, 0}, {wakeUpFd(), POLLIN, 0}};
            const int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, limit);
            if (n < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            if (p[1].fd >= 0 && (p[1].revents & POLLIN) != 0) clearWakeUp();
            if (n <= 0 || p[0].revents == 0) continue;
        }
        const std::size_t chunk = std::min<std::size_t>(PIPE_BUF, bytes_.size() - done);
        const ssize_t n = ::write(fd, bytes_.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done < bytes_.size()) {
        // Every line not written whole is lost for the console.
        const auto firstLost = std::upper_bound(ends_.begin(), ends_.end(), done);
        countLost(static_cast<std::uint64_t>(ends_.end() - firstLost), error);
    }
    // A huge text leaves no huge buffer behind.
    if (bytes_.capacity() > (1u << 20)) std::string().swap(bytes_);
}

}  // namespace dlk::log
