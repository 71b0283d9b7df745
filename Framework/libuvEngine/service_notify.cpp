/*
 * Sends state strings to the service manager, each as one datagram over a socket opened for that
 * send and closed after it. startServiceNotify uses its READY=1 send as the test for a manager:
 * when it fails, no watchdog is set up. Otherwise the interval from the environment decides
 * whether a repeating timer, kept in g_watchdog, sends pings through the same function. Nothing
 * about the address is cached, so NOTIFY_SOCKET is read again at each send.
 */
#include "Framework/libuvEngine/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/uv_handle.h"

namespace dlk::bus {
namespace {

// Closes a descriptor on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Fills `addr` from NOTIFY_SOCKET; the address length, or 0 when unusable.
socklen_t notifyAddress(sockaddr_un* addr) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return 0;
    const std::size_t len = std::strlen(name);
    // A bare "/" or "@" names nothing. The upper bound lets a name fill sun_path exactly.
    if (len < 2 || len > sizeof addr->sun_path) return 0;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, name, len);
    // An abstract name starts with a NUL and is exactly as long as given;
    // a path is counted with its terminating NUL when it fits.
    if (name[0] == '@') {
        addr->sun_path[0] = '\0';
        // "@abc" counts 4 bytes of sun_path, the NUL standing where '@' was. Trailing zeros would
        // be part of an abstract name, so they must not be counted.
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    }
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                  (len < sizeof addr->sun_path ? len + 1 : len));
}

uv::Timer* g_watchdog = nullptr;  // loop thread; lives as long as the process

void watchdogCb(uv_timer_t*) { (void)notifyServiceManager("WATCHDOG=1"); }

}  // namespace

bool notifyServiceManager(const char* state) noexcept {
    if (state == nullptr) return false;
    sockaddr_un addr;
    const socklen_t addrLen = notifyAddress(&addr);
    if (addrLen == 0) return false;
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    const std::size_t len = std::strlen(state);
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), state, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                        addrLen);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(len);
}

std::uint64_t watchdogIntervalUs() noexcept {
    const char* usec = std::getenv("WATCHDOG_USEC");
    // strtoull would accept leading blanks and a minus sign, and would wrap "-1" to a huge
    // interval, so the first character must be a digit.
    if (usec == nullptr || usec[0] < '0' || usec[0] > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    if (errno != 0 || *end != '\0') return 0;
    if (const char* pid = std::getenv("WATCHDOG_PID")) {
        char* pidEnd = nullptr;
        const long long owner = std::strtoll(pid, &pidEnd, 10);
        if (*pidEnd != '\0' || owner != static_cast<long long>(getpid())) return 0;
    }
    return value;
}

void startServiceNotify(uv_loop_t* loop) noexcept {
    if (!notifyServiceManager("READY=1")) return;
    const std::uint64_t us = watchdogIntervalUs();
    if (us == 0 || loop == nullptr || g_watchdog != nullptr) return;
    // Halving and the change to milliseconds in one step: 30000000 us gives 15000 ms. Below 2000
    // us the result is 0, which libuv takes as "do not repeat", hence the minimum of 1.
    std::uint64_t periodMs = us / 2000;
    if (periodMs == 0) periodMs = 1;
    uv::Timer* timer = nullptr;
    try {
        timer = new uv::Timer;
    } catch (...) {
        return;  // no memory: no watchdog pings, the module runs on
    }
    if (uv_timer_init(loop, timer->get()) != 0) {
        delete timer;
        return;
    }
    timer->markInitialised();
    uv_unref(reinterpret_cast<uv_handle_t*>(timer->get()));
    uv_timer_start(timer->get(), watchdogCb, periodMs, periodMs);
    g_watchdog = timer;
}

}  // namespace dlk::bus
