#include "log/log_console_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/c_boundary.h"
#include "common/exit_budget.h"
#include "log/log_line.h"
#include "log/log_queue.h"

namespace dlk::log {

namespace {

constinit std::atomic<int> g_consoleFd{-2};  // -2: not taken yet

enum class Style { kUnstyled, kColour, kPlain, kJournal };
constinit std::atomic<ColourMode> g_colourMode{ColourMode::kAuto};
constinit std::atomic<Style> g_style{Style::kUnstyled};

// True when JOURNAL_STREAM ("DEVICE:INODE", both decimal) names the file of
// fd: the systemd journal reads the console.
bool isJournal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream < '0' || *stream > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long dev = std::strtoull(stream, &end, 10);
    if (errno != 0 || *end != ':' || end[1] < '0' || end[1] > '9') return false;
    const char* inode = end + 1;
    const unsigned long long ino = std::strtoull(inode, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

Style styleOf(int fd) {
    if (isJournal(fd)) return Style::kJournal;
    switch (g_colourMode.load(std::memory_order_relaxed)) {
        case ColourMode::kAlways:
            return Style::kColour;
        case ColourMode::kNever:
            return Style::kPlain;
        case ColourMode::kAuto:
            break;
    }
    return consoleColoursAllowed() && ::isatty(fd) == 1 ? Style::kColour : Style::kPlain;
}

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
        return;
    }
    styleConsole();
}

void setColourMode(ColourMode mode) noexcept {
    g_colourMode.store(mode, std::memory_order_relaxed);
}

void styleConsole() noexcept {
    const int fd = g_consoleFd.load(std::memory_order_acquire);
    if (fd < 0) return;  // not taken yet (styled when it is), or no console
    g_style.store(styleOf(fd), std::memory_order_relaxed);
}

void ConsoleSink::append(std::string_view line, int level) {
    switch (g_style.load(std::memory_order_relaxed)) {
        case Style::kUnstyled:
            appendConsole(bytes_, line, level);
            return;
        case Style::kColour:
            appendColoured(bytes_, line, level);
            return;
        case Style::kPlain:
            bytes_.append(line);
            return;
        case Style::kJournal:
            break;
    }
    // The journal reads lines: each line begins with its priority, also the
    // lines inside a record; a record that continues the line of the one
    // before adds none.
    const std::string_view prefix = journalPrefix(level);
    while (!line.empty()) {
        if (atLineStart_) bytes_.append(prefix);
        const std::size_t nl = line.find('\n');
        const std::size_t take = nl == std::string_view::npos ? line.size() : nl + 1;
        bytes_.append(line.substr(0, take));
        atLineStart_ = nl != std::string_view::npos;
        line.remove_prefix(take);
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
            append(batch.line(l), l.item->level);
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
