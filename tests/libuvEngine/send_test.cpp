// The send calls' codes and their order, without a bus where none is
// needed, a unicast to a module without owner against a private bus, and
// the asynchronous send's failure paths.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Framework/libuvEngine/send.h"
#include "dlk.h"
#include "libuvEngine/bus_fixture.h"
#include "log/log_output.h"
#include "support/log_capture.h"
#include "support/run_until.h"
#include "support/test_host.h"

namespace th = dlk::testhost;

namespace {

TEST(SendCalls, CheckTheDestinationBeforeTheSizeAndTheSizeBeforeTheConnection) {
    const std::string atLimit(DBUS_MSG_MAX_PAD_SIZE, 'x');
    const std::string overLimit(DBUS_MSG_MAX_PAD_SIZE + 1, 'x');
    struct Case {
        const char* name;
        const std::string* text;
        int code;
    };
    const Case cases[] = {
        {"quorvia.dlk.nobody", &overLimit, -10},  // unknown name wins over size
        {nullptr, nullptr, -10},                  // no name at all
        {"quorvia.dlk.player", &overLimit, -1},   // known name, text too long
        {"quorvia.dlk.player", &atLimit, -11},    // would be sent: no connection yet
        {"quorvia.dlk.player", nullptr, -11},     // a null text is the empty text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DBusSendToCommand(nullptr, c.name, 1, c.text ? c.text->c_str() : nullptr), c.code)
            << (c.name ? c.name : "null");
    }
    // Broadcasts: size first, then this module's object path (none yet).
    EXPECT_EQ(DBusBoardcastCommand(nullptr, 0xFFFFFFFF, 1, overLimit.c_str()), -12);
    EXPECT_EQ(DBusBoardcastCommand(nullptr, 0xFFFFFFFF, 1, atLimit.c_str()), -10);
}

TEST(SendCalls, ReturnTheConvertersErrorAndSendNothing) {
    th::hooks().struct2Json = [](void*, int, int, int* err) -> char* {
        *err = 77;
        return nullptr;
    };
    WorkDayTable t{};
    EXPECT_EQ(DBusJsonSendToCommand(nullptr, "quorvia.dlk.player", 1, 8, &t, 0), 77);
    EXPECT_EQ(DBusJsonBoardcastCommand(nullptr, 1, 1, 8, &t, 0), 77);
    // A text with an error is not sent either (and is released).
    th::hooks().struct2Json = [](void*, int, int, int* err) -> char* {
        *err = 5;
        return strdup("{}");
    };
    EXPECT_EQ(DBusJsonSendToCommand(nullptr, "quorvia.dlk.player", 1, 8, &t, 0), 5);
    // Neither text nor error: 0, and nothing is sent.
    th::hooks().struct2Json = [](void*, int, int, int*) -> char* { return nullptr; };
    EXPECT_EQ(DBusJsonSendToCommand(nullptr, "quorvia.dlk.player", 1, 8, &t, 0), 0);
}

// The module's loop: lives as long as the process, like a module's.
uv_loop_t* moduleLoop() {
    static uv_loop_t loop;
    static const bool ready = uv_loop_init(&loop) == 0;
    return ready ? &loop : nullptr;
}

// Starts this process as the alarm module on the private bus (server mode
// 2): its connection, or nullptr. A console capture comes before it, since
// the log service takes the console at start-up.
DBusConnection* startAlarmModule() {
    th::setInt("Global.ServerMode", 2);
    int err = 0;
    return DBusWithLibuvInit(moduleLoop(), "quorvia.dlk.alarm", nullptr, nullptr, nullptr, &err);
}

// A connection of its own on the private bus, owning `name`, that reads
// what reaches it.
class OtherProcessLikeConnection {
public:
    explicit OtherProcessLikeConnection(const char* name) {
        DBusError e;
        dbus_error_init(&e);
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
        if (conn_ != nullptr) {
            owned_ = dbus_bus_request_name(conn_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) ==
                     DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        }
        dbus_error_free(&e);
    }
    ~OtherProcessLikeConnection() { close(); }
    OtherProcessLikeConnection(const OtherProcessLikeConnection&) = delete;
    OtherProcessLikeConnection& operator=(const OtherProcessLikeConnection&) = delete;

    bool owned() const { return owned_; }
    // Gives the name back; the daemon has done so when this returns.
    void release(const char* name) { dbus_bus_release_name(conn_, name, nullptr); }
    void close() {
        if (conn_ == nullptr) return;
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
        conn_ = nullptr;
    }
    // The text of the next "API" call that arrives, or "<nothing>".
    std::string nextText() {
        for (int i = 0; i < 200 && dbus_connection_read_write(conn_, 100); ++i) {
            while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
                std::string text = "<other>";
                if (dbus_message_is_method_call(m, "quorvia.dlk.Tornvale", "API")) {
                    dbus_uint32_t a = 0, b = 0, c = 0, d = 0;
                    const char* t = nullptr;
                    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &a, DBUS_TYPE_UINT32,
                                              &b, DBUS_TYPE_UINT32, &c, DBUS_TYPE_UINT32, &d,
                                              DBUS_TYPE_STRING, &t, DBUS_TYPE_INVALID)) {
                        text = t;
                    }
                }
                dbus_message_unref(m);
                if (text != "<other>") return text;
            }
        }
        return "<nothing>";
    }

private:
    DBusConnection* conn_ = nullptr;
    bool owned_ = false;
};

// The module's loop does not run here, so its record of owners never hears
// of the other connection: every answer below comes from the daemon, asked
// once per send because the record shows no owner.
TEST(SendCalls, AskTheDaemonBeforeRefusingAModuleTheRecordShowsWithoutOwner) {
    dlk::testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    ASSERT_NE(startAlarmModule(), nullptr);
    WorkDayTable t{};
    EXPECT_EQ(DBusSendToCommand(nullptr, "quorvia.dlk.player", 1, "lost"), DLK_BUS_NOT_RUNNING);
    EXPECT_EQ(DBusJsonSendToCommand(nullptr, "quorvia.dlk.player", 1, 8, &t, 0),
              DLK_BUS_NOT_RUNNING);

    OtherProcessLikeConnection player("quorvia.dlk.player");
    ASSERT_TRUE(player.owned());
    EXPECT_EQ(DBusSendToCommand(nullptr, "quorvia.dlk.player", 2, "arrives"), 0);
    EXPECT_EQ(player.nextText(), "arrives");
    EXPECT_EQ(DBusJsonSendToCommand(nullptr, "quorvia.dlk.player", 3, 8, &t, 0), 0);
    EXPECT_NE(player.nextText().find("\"year\":"), std::string::npos);

    player.release("quorvia.dlk.player");
    EXPECT_EQ(DBusSendToCommand(nullptr, "quorvia.dlk.player", 4, "lost"), DLK_BUS_NOT_RUNNING);
    // Its own name is owned by the module itself.
    EXPECT_EQ(DBusSendToCommand(nullptr, "quorvia.dlk.alarm", 5, "self"), 0);
}

// A connection other than the module's own sends as a unique name that
// owns no module: every receiver would drop it. Refused, with one line per
// call, by every send call; NULL and the module's own connection send.
TEST(SendCalls, RefuseAConnectionThatIsNotTheModulesOwn) {
    dlk::testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    dlk::test::ConsoleCapture log;
    DBusConnection* own = startAlarmModule();
    ASSERT_NE(own, nullptr);
    OtherProcessLikeConnection player("quorvia.dlk.player");
    ASSERT_TRUE(player.owned());
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* foreign = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    ASSERT_NE(foreign, nullptr);
    th::hooks().struct2Json = [](void*, int, int, int*) -> char* { return strdup("{}"); };
    WorkDayTable t{};
    EXPECT_EQ(DBusSendToCommand(foreign, "quorvia.dlk.player", 1, "refused"),
              DLK_BUS_NOT_OWN_CONNECTION);
    EXPECT_EQ(DBusBoardcastCommand(foreign, 1u << 4, 2, "refused"), DLK_BUS_NOT_OWN_CONNECTION);
    EXPECT_EQ(DBusJsonSendToCommand(foreign, "quorvia.dlk.player", 3, 8, &t, 0),
              DLK_BUS_NOT_OWN_CONNECTION);
    EXPECT_EQ(DBusJsonBoardcastCommand(foreign, 1u << 4, 4, 8, &t, 0), DLK_BUS_NOT_OWN_CONNECTION);
    // The other codes keep their order: a name outside the table is -10 and
    // an over-long text -1 whatever the connection.
    EXPECT_EQ(DBusSendToCommand(foreign, "quorvia.dlk.nobody", 5, "x"), -10);
    EXPECT_EQ(DBusSendToCommand(own, "quorvia.dlk.player", 6, "arrives"), 0);
    EXPECT_EQ(player.nextText(), "arrives");
    const bool seen = log.waitFor("busCmd = 4");
    log.stop();
    EXPECT_TRUE(seen) << log.text();
    EXPECT_EQ(log.count("is not the module's own, busCmd = "), 4) << log.text();
    dbus_connection_close(foreign);
    dbus_connection_unref(foreign);
}

// A stopped daemon answers nothing: a send to a module the owner record
// shows without owner waits at most 100 ms for the daemon, then sends
// anyway (the daemon may still deliver it) and says so. Unbounded, the five
// sends here would wait libdbus's 25 s each, past the test's time limit.
TEST(SendCalls, WaitABoundedTimeForAStoppedDaemon) {
    dlk::testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    dlk::test::ConsoleCapture log;
    ASSERT_NE(startAlarmModule(), nullptr);
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    int sent = 0;
    for (int i = 0; i < 5; ++i)
        sent += DBusSendToCommand(nullptr, "quorvia.dlk.player", 1, "x") == 0;
    kill(bus.pid(), SIGCONT);
    EXPECT_EQ(sent, 5);
    dlk::log::drainLogQueue();
    log.stop();
    EXPECT_EQ(log.count("Owner Of quorvia.dlk.player Unknown ("), 5) << log.text();
}

constexpr std::chrono::seconds kResultWait{10};
std::atomic<int> g_result{1};
std::atomic<int> g_calls{0};
std::atomic<bool> g_onCallersThread{false};
std::atomic<std::thread::id> g_caller{};
void onResult(int rc) {
    if (std::this_thread::get_id() == g_caller) g_onCallersThread = true;
    g_result = rc;
    g_calls.fetch_add(1);
}

// Waits for the next result (the worker is on its own), running `loop`
// meanwhile when given; the code, or 1 when none came.
int nextResult(int before, uv_loop_t* loop = nullptr) {
    const auto came = [before] { return g_calls.load() != before; };
    const bool ok = loop != nullptr
                        ? dlk::test::runLoopUntil(loop, "the send's result", came, kResultWait)
                        : dlk::test::waitUntil("the send's result", came, kResultWait);
    return ok ? g_result.load() : 1;
}

TEST(AsyncSend, DoesNothingWithoutAResultCallback) {
    WorkDayTable t{};
    EXPECT_EQ(
        DBusJsonSendToCommandAsync(nullptr, "quorvia.dlk.player", 1, 8, &t, sizeof t, nullptr, 0),
        0);
    EXPECT_EQ(th::calls("Struct2Json"), 0);
}

struct AsyncCase {
    const char* label;
    int failAllocation;  // 0 none, 1 the task, 2 the copy of the structure
    const char* dest;
    int code;
};

// Calls the asynchronous send from this thread and waits for its result,
// which must come from another thread, never from inside the call.
void expectReportedElsewhere(const AsyncCase& c, uv_loop_t* loop) {
    WorkDayTable t{};
    const int before = g_calls.load();
    g_caller = std::this_thread::get_id();
    g_onCallersThread = false;
    dlk::bus::failAsyncSendAllocation(c.failAllocation);
    EXPECT_EQ(DBusJsonSendToCommandAsync(nullptr, c.dest, 1, 8, &t, sizeof t, onResult, 0), 0);
    dlk::bus::failAsyncSendAllocation(0);
    EXPECT_EQ(nextResult(before, loop), c.code) << c.label;
    EXPECT_EQ(g_calls.load(), before + 1) << c.label;
    EXPECT_FALSE(g_onCallersThread.load()) << c.label;
}

// Before start-up there is no loop: the callback hears -11, or -20 when no
// memory was left, from a worker; nothing is converted. The same from a
// thread of the module's own.
TEST(AsyncSend, ReportsOnAWorkerBeforeStartUp) {
    // clang-format off
    const AsyncCase cases[] = {
        {"noLoop",     0, "quorvia.dlk.player", -11},
        {"noTask",     1, "quorvia.dlk.player", -20},
        {"noCopy",     2, "quorvia.dlk.player", -20},
    };
    // clang-format on
    for (const AsyncCase& c : cases) expectReportedElsewhere(c, nullptr);
    std::thread other([&cases] {
        for (const AsyncCase& c : cases) expectReportedElsewhere(c, nullptr);
    });
    other.join();
    EXPECT_FALSE(dlk::bus::asyncSendsPending());
    EXPECT_EQ(th::calls("Struct2Json"), 0);
}

// After start-up, called on the loop thread itself: every outcome, the
// failures included, comes from the work queue once the loop turns.
TEST(AsyncSend, ReportsOnTheWorkQueueAfterStartUpAlsoWhenCalledOnTheLoop) {
    dlk::testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    ASSERT_NE(startAlarmModule(), nullptr);
    // clang-format off
    const AsyncCase cases[] = {
        {"sent",       0, "quorvia.dlk.alarm",  0},
        {"notRunning", 0, "quorvia.dlk.player", DLK_BUS_NOT_RUNNING},
        {"noSuchName", 0, "quorvia.dlk.nobody", -10},
        {"noTask",     1, "quorvia.dlk.alarm",  -20},
        {"noCopy",     2, "quorvia.dlk.alarm",  -20},
    };
    // clang-format on
    const int callsBefore = g_calls.load();
    for (const AsyncCase& c : cases) expectReportedElsewhere(c, moduleLoop());
    // And from another thread, handed over to the loop: the same outcomes.
    std::atomic<bool> otherDone{false};
    std::thread other([&cases, &otherDone] {
        for (const AsyncCase& c : cases) expectReportedElsewhere(c, nullptr);
        otherDone = true;
    });
    dlk::test::runLoopUntil(moduleLoop(), "the results of the other thread's sends",
                            [&otherDone] { return otherDone.load(); });
    other.join();
    EXPECT_EQ(g_calls.load(), callsBefore + 2 * static_cast<int>(std::size(cases)));
    EXPECT_FALSE(g_onCallersThread.load());
}

}  // namespace
