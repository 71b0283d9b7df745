// The service manager's protocol: READY=1 once the module owns its bus name,
// then WATCHDOG=1 from the loop at half the watchdog interval, to a datagram
// socket the test binds (a path or an abstract name), in both loop modes.
#include "Framework/libuvEngine/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "Framework/libuvEngine/loop_adapters.h"
#include "dlk.h"
#include "libuvEngine/bus_fixture.h"
#include "support/test_host.h"

namespace dlk::testing {
namespace {

// A bound unix datagram socket standing in for the service manager.
class ManagerSocket {
public:
    // Builds one of the two address forms and keeps in name_ the text that NOTIFY_SOCKET will
    // carry. The pid in the name keeps test processes that run side by side apart.
    explicit ManagerSocket(bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string id = "dlk-notify-" + std::to_string(getpid());
        socklen_t len = 0;
        if (abstract) {
            name_ = "@" + id;
            // An abstract address begins with a zero byte, which the value-initialised sun_path
            // already holds, so the name is copied from index 1. The "@" stands for that byte only
            // in the text form.
            std::memcpy(addr.sun_path + 1, id.data(), id.size());
            // Every byte within the length counts as part of an abstract name. With sizeof addr
            // the trailing zeros would belong to it, and a sender using the exact length would not
            // reach this socket.
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + id.size());
        } else {
            name_ = "/tmp/" + id + ".sock";
            // bind fails on a path that already exists, such as one left by a run that ended
            // early.
            unlink(name_.c_str());
            std::memcpy(addr.sun_path, name_.c_str(), name_.size() + 1);
            len = sizeof addr;
            // Set only for the path form, so the destructor has a file to unlink; an abstract name
            // disappears with its socket.
            path_ = name_;
        }
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~ManagerSocket() {
        if (fd_ >= 0) close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    bool ok() const { return bound_; }
    const std::string& name() const { return name_; }

    // Every datagram that waits now.
    std::vector<std::string> take() {
        std::vector<std::string> got;
        char buf[256];
        for (;;) {
            // Each recv takes one whole datagram, so messages are never joined. MSG_DONTWAIT makes
            // an empty queue return -1, which ends the loop instead of blocking the test.
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string name_;
    std::string path_;
};

// The parameters are whether the address is abstract and the idle sleep in microseconds, where 0
// selects the event-driven loop.
class ServiceNotify : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(ServiceNotify, SaysReadyOnceTheNameIsOwnedAndPingsTheWatchdogFromTheLoop) {
    const auto [abstract, idleSleepUs] = GetParam();
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    ManagerSocket manager(abstract);
    ASSERT_TRUE(manager.ok()) << manager.name();
    // The environment and the settings have to be in place before DBusWithLibuvInit, which sends
    // READY=1 before it returns.
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    setenv("WATCHDOG_USEC", "100000", 1);  // a ping every 50 ms
    dlk::testhost::setInt("Global.ServerMode", 2);
    dlk::testhost::setInt(bus::kIdleSleepKey, idleSleepUs);
    static uv_loop_t loop;
    uv_loop_init(&loop);
    EXPECT_TRUE(manager.take().empty());
    int err = 0;
    ASSERT_NE(DBusWithLibuvInit(&loop, "quorvia.dlk.player", nullptr, nullptr, nullptr, &err),
              nullptr);
    // Start-up itself said it is ready; the loop has not run yet.
    EXPECT_EQ(manager.take(), std::vector<std::string>{"READY=1"});
    int pings = 0;
    // Three pings at 50 ms need about 150 ms; the long deadline only leaves room for a slow
    // machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pings < 3 && std::chrono::steady_clock::now() < until) {
        uv_run(&loop, UV_RUN_ONCE);
        for (const std::string& m : manager.take()) {
            EXPECT_EQ(m, "WATCHDOG=1");
            ++pings;
        }
    }
    // One take() can return several pings, so the count may pass 3.
    EXPECT_GE(pings, 3);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(BothAddressesAndLoopModes, ServiceNotify,
    ::testing::Combine(::testing::Bool(), ::testing::Values(1000, 0)),
    [](const auto& p) {
        // For example, (true, 0) is named "AbstractEventLoop" and (false, 1000) "PathPacedLoop".
        return std::string(std::get<0>(p.param) ? "Abstract" : "Path") +
               (std::get<1>(p.param) == 0 ? "EventLoop" : "PacedLoop");
    });
// clang-format on

TEST(ServiceNotifyEnvironment, SendsNothingWithoutASocketAndHonoursTheWatchdogPid) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(bus::notifyServiceManager("READY=1"));
    setenv("NOTIFY_SOCKET", "relative/name", 1);
    EXPECT_FALSE(bus::notifyServiceManager("READY=1"));
    // clang-format off
    struct Case { const char* usec; const char* pid; std::uint64_t want; };
    // A null pid leaves WATCHDOG_PID unset, and "self" is replaced by this process's pid. An
    // interval of 0 means no watchdog, which is also the answer to text that is not wholly a
    // positive number, such as "12x".
    const Case cases[] = {
        {"4000000", nullptr,       4000000},
        {"4000000", "self",        4000000},
        {"4000000", "1",           0},        // another process's watchdog
        {"",        nullptr,       0},
        {"12x",     nullptr,       0},
        {"-5",      nullptr,       0},
    };
    // clang-format on
    const std::string self = std::to_string(getpid());
    for (const Case& c : cases) {
        // The environment outlasts a row, so each row sets or clears both variables.
        setenv("WATCHDOG_USEC", c.usec, 1);
        if (c.pid == nullptr) {
            unsetenv("WATCHDOG_PID");
        } else {
            setenv("WATCHDOG_PID", std::strcmp(c.pid, "self") == 0 ? self.c_str() : c.pid, 1);
        }
        EXPECT_EQ(bus::watchdogIntervalUs(), c.want) << c.usec << " pid " << (c.pid ? c.pid : "-");
    }
}

}  // namespace
}  // namespace dlk::testing
