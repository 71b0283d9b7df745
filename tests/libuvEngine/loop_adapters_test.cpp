// The D-Bus-on-libuv adapters on a private connection, in both loop modes
// (paced by the idle handle, and event-driven): a message read in a loop
// turn is dispatched in that same turn, a message another thread read wakes
// the loop, a watch that libdbus removes and adds again is polled again, a
// D-Bus timeout fires once per add, only the event-driven loop blocks in
// its poll phase (while the referenced wake-up handle keeps it alive), and
// a readable socket is read until it is empty, bounded by time, with the
// rest read in the next turns.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Framework/libuvEngine/key_reader.h"
#include "Framework/libuvEngine/loop_adapters.h"
#include "Framework/libuvEngine/loop_thread.h"
#include "libuvEngine/bus_fixture.h"
#include "support/run_until.h"
#include "support/test_host.h"

namespace dlk::testing {
namespace {

int g_seen = 0;

DBusHandlerResult countTestSignals(DBusConnection*, DBusMessage* m, void*) {
    if (dbus_message_is_signal(m, "quorvia.dlk.Test", "Ping")) {
        ++g_seen;
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

class Adapters : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        dlk::testhost::setInt(bus::kIdleSleepKey, GetParam());
        ASSERT_TRUE(bus_.ok());
        dbus_error_init(&err_);
        receiver_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err_);
        ASSERT_NE(receiver_, nullptr) << err_.message;
        sender_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err_);
        ASSERT_NE(sender_, nullptr) << err_.message;
        dbus_bus_add_match(receiver_, "type='signal',interface='quorvia.dlk.Test'", &err_);
        ASSERT_FALSE(dbus_error_is_set(&err_));
        dbus_connection_add_filter(receiver_, countTestSignals, nullptr, nullptr);
        uv_loop_init(&loop_);
        bus::setLoopThread();
        ASSERT_EQ(bus::installWatchAndTimeoutAdapters(receiver_, &loop_), 0);
        ASSERT_TRUE(bus::installWakeup(receiver_, &loop_));
        bus::startIdle(receiver_, &loop_);
        uv_run(&loop_, UV_RUN_NOWAIT);  // whatever start-up left queued
        g_seen = 0;
    }
    void TearDown() override {
        bus::setReadTurnNs(bus::kDefaultReadTurnNs);
        dbus_connection_close(sender_);
        dbus_connection_unref(sender_);
        dbus_error_free(&err_);
    }

    void ping() {
        DBusMessage* m = dbus_message_new_signal("/t", "quorvia.dlk.Test", "Ping");
        dbus_connection_send(sender_, m, nullptr);
        dbus_connection_flush(sender_);
        dbus_message_unref(m);
    }
    // Blocks until the receiver's socket has data (no time limit: the test's
    // own time-out covers a lost message).
    void waitReadable() {
        int fd = -1;
        ASSERT_TRUE(dbus_connection_get_unix_fd(receiver_, &fd));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, -1), 1);
    }

    // `count` signals of `bytes` bytes of text each, written to the daemon.
    void burst(int count, std::size_t bytes) {
        const std::string text(bytes, 'x');
        const char* p = text.c_str();
        for (int i = 0; i < count; ++i) {
            DBusMessage* m = dbus_message_new_signal("/t", "quorvia.dlk.Test", "Ping");
            dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
            dbus_connection_send(sender_, m, nullptr);
            dbus_message_unref(m);
        }
        dbus_connection_flush(sender_);
    }
    // A figure of the daemon's statistics of the receiver's connection.
    long long receiverStat(const char* key) {
        const char* name = dbus_bus_get_unique_name(receiver_);
        DBusMessage* call =
            dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats");
        dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(sender_, call, -1, &err_);
        dbus_message_unref(call);
        if (reply == nullptr) return -1;
        long long value = -1;
        DBusMessageIter top, dict;
        dbus_message_iter_init(reply, &top);
        for (dbus_message_iter_recurse(&top, &dict);
             dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
             dbus_message_iter_next(&dict)) {
            DBusMessageIter entry, variant;
            dbus_message_iter_recurse(&dict, &entry);
            const char* k = nullptr;
            dbus_message_iter_get_basic(&entry, &k);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &variant);
            if (std::string(k) != key ||
                dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_UINT32)
                continue;
            dbus_uint32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            value = v;
        }
        dbus_message_unref(reply);
        return value;
    }
    // Blocks until the daemon holds nothing more for the receiver: all it
    // was sent is in the receiver's socket (the test's own time-out covers
    // a daemon that never gets there).
    void waitDaemonWroteAll() {
        long long queued = -1;
        while ((queued = receiverStat("OutgoingMessages")) != 0) {
            ASSERT_GE(queued, 0) << "the daemon reports no statistics: " << err_.message;
            usleep(10 * 1000);
        }
    }

    PrivateBus bus_;
    DBusError err_;
    DBusConnection* receiver_ = nullptr;
    DBusConnection* sender_ = nullptr;
    static uv_loop_t loop_;  // lives as long as the process, like a module's
};
uv_loop_t Adapters::loop_;

TEST_P(Adapters, DispatchAMessageInTheTurnThatReadIt) {
    for (int i = 1; i <= 5; ++i) {
        ping();
        waitReadable();
        uv_run(&loop_, UV_RUN_NOWAIT);
        EXPECT_EQ(g_seen, i);
    }
    EXPECT_EQ(bus::pollHandlesCreated(), 1);
}

// 40 messages of 3,600 bytes wait in the socket (about 145 KiB, what a
// socket holds of them; libdbus reads a few KiB per call): one turn takes
// them all, not a socket's worth spread over many turns.
TEST_P(Adapters, ReadWhatTheSocketHoldsInOneTurn) {
    bus::setReadTurnNs(60ull * 1000 * 1000 * 1000);  // no machine is too slow for it
    burst(40, 3600);
    waitDaemonWroteAll();
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_EQ(g_seen, 40);
}

// When the time bound ends a turn's reading early, the rest stays in the
// socket and the poll handle reports it again: the next turns read it, the
// event-driven loop does not block on data it already has.
TEST_P(Adapters, ReadWhatTheTimeBoundLeftInTheNextTurns) {
    bus::setReadTurnNs(0);  // one read of libdbus per turn
    burst(40, 3600);
    waitDaemonWroteAll();
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_LT(g_seen, 40);
    EXPECT_TRUE(dlk::test::runLoopUntil(&loop_, [] { return g_seen == 40; }));
}

TEST_P(Adapters, DispatchAMessageThatAnotherThreadRead) {
    ping();
    // A thread that sends may read as well: the message then waits in
    // libdbus's queue and the socket has nothing more to say.
    std::thread([this] { dbus_connection_read_write(receiver_, -1); }).join();
    dlk::test::runLoopAloneUntil(
        &loop_, "the message another thread read", [] { return g_seen != 0; },
        std::chrono::seconds(10));
    EXPECT_EQ(g_seen, 1);
}

// A timer callback of the module whose blocking call reads the socket (a
// call that waits for a reply) leaves the message in libdbus's queue: the
// loop must still turn for it.
TEST_P(Adapters, DispatchAMessageReadByABlockingCallInATimerCallback) {
    ping();
    waitReadable();
    static DBusConnection* receiver = nullptr;
    receiver = receiver_;
    uv_timer_t timer;
    uv_timer_init(&loop_, &timer);
    uv_timer_start(
        &timer,
        [](uv_timer_t*) {
            // Everything the socket holds, as a call waiting for its reply would.
            int fd = -1;
            dbus_connection_get_unix_fd(receiver, &fd);
            int pending = 0;
            do {
                dbus_connection_read_write(receiver, 0);
            } while (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0);
        },
        0, 0);
    dlk::test::runLoopAloneUntil(
        &loop_, "the message the blocking call read", [] { return g_seen != 0; },
        std::chrono::seconds(10));
    EXPECT_EQ(g_seen, 1);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
}

TEST_P(Adapters, BlockInThePollPhaseOnlyWithoutPacing) {
    EXPECT_EQ(bus::idleSleepUs(), GetParam());
    EXPECT_NE(uv_loop_alive(&loop_), 0);
    EXPECT_EQ(uv_backend_timeout(&loop_), GetParam() == 0 ? -1 : 0);
}

TEST_P(Adapters, PollAWatchAgainAfterLibdbusRemovedAndAddedIt) {
    EXPECT_EQ(bus::pollHandlesCreated(), 1);
    bus::removeWatchAndTimeoutAdapters(receiver_);
    uv_run(&loop_, UV_RUN_NOWAIT);
    ASSERT_EQ(bus::installWatchAndTimeoutAdapters(receiver_, &loop_), 0);
    EXPECT_EQ(bus::pollHandlesCreated(), 2);
    ping();
    waitReadable();
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_EQ(g_seen, 1);
}

TEST_P(Adapters, FireADbusTimeoutOncePerAdd) {
    // A method call with a reply adds a timeout; an unanswered call to a
    // name nobody owns gets its error reply from the daemon, while a call
    // to a silent peer ends when the timeout fires.
    dbus_bus_request_name(sender_, "quorvia.dlk.silent", 0, &err_);
    DBusMessage* call =
        dbus_message_new_method_call("quorvia.dlk.silent", "/t", "quorvia.dlk.Test", "Quiet");
    DBusPendingCall* pending = nullptr;
    ASSERT_TRUE(dbus_connection_send_with_reply(receiver_, call, &pending, 50));
    dbus_message_unref(call);
    EXPECT_TRUE(dlk::test::runLoopUntil(
        &loop_, [pending] { return dbus_pending_call_get_completed(pending) != 0; }));
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_ERROR);
    EXPECT_STREQ(dbus_message_get_error_name(reply), DBUS_ERROR_NO_REPLY);
    dbus_message_unref(reply);
    dbus_pending_call_unref(pending);
}

// The paced loop sleeps what is left of its period since the previous
// sleep ended: an idle turn sleeps the whole period, a turn that worked a
// whole period or more is not slowed further (times in ns, period 1 ms).
TEST(Pacing, SleepWhatIsLeftOfThePeriod) {
    constexpr std::uint64_t ms = 1000 * 1000;
    struct Case {
        std::uint64_t lastWake, now, sleep;
    } cases[] = {
        {0, 5 * ms, ms},                          // first turn: a whole period
        {10 * ms, 10 * ms, ms},                   // idle turn
        {10 * ms, 10 * ms + ms / 4, 3 * ms / 4},  // a turn that worked 0.25 ms
        {10 * ms, 11 * ms, 0},                    // worked exactly one period
        {10 * ms, 19 * ms, 0},                    // a long burst read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bus::pacedSleepNs(ms, c.lastWake, c.now), c.sleep)
            << "last wake " << c.lastWake << ", now " << c.now;
    }
}

INSTANTIATE_TEST_SUITE_P(LoopModes, Adapters, ::testing::Values(1000, 0),
                         [](const auto& p) { return p.param == 0 ? "EventLoop" : "PacedLoop"; });

// Descriptors of this process that refer to `path`.
int openDescriptorsOf(const std::filesystem::path& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(entry.path(), linkEc) == path) ++n;
    }
    return n;
}

// A key device that opens but cannot be read (here a directory) ends the
// reader; the descriptor it opened is closed, not left behind. The loop
// runs until the reader has nothing pending any more.
TEST(KeyReader, ClosesTheDeviceWhenAReadFails) {
    char tmpl[] = "/tmp/dlk-keyreader-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path root(tmpl);
    const std::filesystem::path device = root / "dev/input/event2";
    std::filesystem::create_directories(device);
    ASSERT_EQ(setenv("DLK_ROOT", tmpl, 1), 0);
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    bus::startKeyReader(&loop);
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(openDescriptorsOf(device), 0);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace dlk::testing
