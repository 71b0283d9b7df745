// Start-up in this process: input checks and codes, the runtime record, the
// server-mode chain against the test host, the heartbeat callback, the
// debug-flag check and GetServerModeFromCC's conversion rules.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Framework/libuvEngine/loop_adapters.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/server_mode.h"
#include "Framework/libuvEngine/startup.h"
#include "common/descriptor_table.h"
#include "dlk.h"
#include "libuvEngine/bus_fixture.h"
#include "log/log_state.h"
#include "support/descriptor_table_size.h"
#include "support/log_capture.h"
#include "support/run_until.h"
#include "support/test_host.h"

namespace th = dlk::testhost;

namespace dlk::testing {
namespace {

// A private tree for DLK_ROOT and the working directory (where the log
// file goes), removed afterwards.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/dlk-root-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("DLK_ROOT", dir_.c_str(), 1);
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::current_path(oldCwd_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::filesystem::path oldCwd_;
};

int serverModeReads(const char* fn, const char* key) {
    int n = 0;
    for (const auto& args : th::callArgs(fn)) n += (!args.empty() && args[0] == key) ? 1 : 0;
    return n;
}

TEST(StartUp, RefusesAMissingLoopOrBusName) {
    TempRoot root;
    uv_loop_t loop;
    uv_loop_init(&loop);
    struct Case {
        uv_loop_t* loop;
        const char* name;
        bool withErrno;
    };
    const Case cases[] = {{nullptr, "quorvia.dlk.alarm", true},
                          {&loop, nullptr, true},
                          {nullptr, nullptr, true},
                          {nullptr, "quorvia.dlk.alarm", false}};
    for (const Case& c : cases) {
        int err = 12345;
        DBusConnection* conn = DBusWithLibuvInit(c.loop, c.name, nullptr, nullptr, nullptr,
                                                 c.withErrno ? &err : nullptr);
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(err, c.withErrno ? -1 : 12345);
        EXPECT_EQ(DBusLibuvGetRuntime(), nullptr);
    }
    // The name was looked up before the check: the record knows the module.
    EXPECT_EQ(DBusLibGetModName(), 1u);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

// Start-up refuses, before it touches the bus, a name libdbus would abort
// on and a well-formed name that is no module (it would act as the
// controller). Each refusal, and the missing-loop one, comes before logging
// runs; its one line is written once a later start-up brings logging up.
TEST(StartUp, RefusesNamesItCannotServeAndWritesWhyOnceLoggingRuns) {
    TempRoot root;
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    th::setInt("Global.ServerMode", 2);
    static uv_loop_t loop;
    uv_loop_init(&loop);
    struct Case {
        const char* name;
        const char* why;
    };
    // clang-format off
    const Case cases[] = {
        {"player",             "is not a valid D-Bus name"},
        {"quorvia..dlk",       "is not a valid D-Bus name"},
        {"",                   "is not a valid D-Bus name"},
        {"quorvia.dlk.",       "is not a valid D-Bus name"},
        {"quorvia.dlk.nobody", "is not a module's bus name"},
        {"quorvia.dlk.Player", "is not a module's bus name"},
        {":1.1",               "is not a module's bus name"},
    };
    // clang-format on
    dlk::test::ConsoleCapture log;
    for (const Case& c : cases) {
        int err = 0;
        EXPECT_EQ(DBusWithLibuvInit(&loop, c.name, nullptr, nullptr, nullptr, &err), nullptr)
            << c.name;
        EXPECT_EQ(err, -1) << c.name;
        EXPECT_EQ(DBusLibGetModName(), 0u) << c.name;
        EXPECT_EQ(DBusLibuvGetRuntime(), nullptr) << c.name;
    }
    int err = 0;
    EXPECT_EQ(DBusWithLibuvInit(nullptr, "quorvia.dlk.alarm", nullptr, nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(err, -1);
    // Nothing was acquired: none of the names is owned on the bus.
    EXPECT_EQ(th::calls("CfgFileInit"), 0);

    ASSERT_NE(DBusWithLibuvInit(&loop, "quorvia.dlk.player", nullptr, nullptr, nullptr, &err),
              nullptr);
    const bool seen = log.waitFor("Input params error: pLoop = (nil), pBusName = ");
    log.stop();
    ASSERT_TRUE(seen) << log.text();
    for (const Case& c : cases) {
        const std::string line =
            std::string("Input params error: pBusName [") + c.name + "] " + c.why;
        EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
    }
    EXPECT_EQ(log.count("] [E] [startup.cpp] - refuseUnservableName("), std::size(cases));
}

TEST(StartUp, ReportsMinusThreeWithoutASessionBus) {
    TempRoot root;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root.dir() + "/no-bus").c_str(), 1);
    th::setInt("Global.ServerMode", 2);
    int err = 0;
    EXPECT_EQ(
        DBusWithLibuvInit(uv_default_loop(), "quorvia.dlk.alarm", nullptr, nullptr, nullptr, &err),
        nullptr);
    EXPECT_EQ(err, -3);
    EXPECT_EQ(DBusLibuvGetRuntime(), nullptr);
    EXPECT_EQ(GetDBusDefaultLoop(), uv_default_loop());
}

// Start-up begins connecting and libcurl's set-up on threads of its own; a
// module that exits right after a failed start-up must not meet them still
// running (libcurl's TLS library would be torn down by the exit handlers
// beside its own initialisation).
TEST(StartUp, CanBeFollowedByAnImmediateExitWhenItFails) {
    TempRoot root;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root.dir() + "/no-bus").c_str(), 1);
    for (int i = 0; i < 10; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            th::setInt("Global.ServerMode", 2);
            int err = 0;
            DBusConnection* c = DBusWithLibuvInit(uv_default_loop(), "quorvia.dlk.alarm", nullptr,
                                                  nullptr, nullptr, &err);
            std::exit(c == nullptr && err == -3 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "run " << i << " ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << i;
    }
}

// Starts this process (a forked child) as module name, on a loop that lives
// as long as the process: its connection, or nullptr.
DBusConnection* startModule(const char* name) {
    static uv_loop_t loop;
    uv_loop_init(&loop);
    int err = 0;
    return DBusWithLibuvInit(&loop, name, nullptr, nullptr, nullptr, &err);
}

// A module that starts a helper program right after start-up: the child's
// exec fails and it calls exit(127), as a shell does. The child has none of
// the threads start-up began in the parent, so its exit must not wait for
// them. Each round is a module process of its own (start-up runs once per
// process); a child that hangs is killed after a generous bound.
TEST(StartUp, LetsAChildForkedRightAfterItExit) {
    TempRoot root;
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    for (int round = 0; round < 5; ++round) {
        const pid_t module = fork();
        ASSERT_GE(module, 0);
        if (module == 0) {
            th::setInt("Global.ServerMode", 2);
            if (startModule("quorvia.dlk.config") == nullptr) _exit(10);
            const pid_t helper = fork();
            if (helper == 0) {
                execl("/nonexistent/helper", "helper", static_cast<char*>(nullptr));
                std::exit(127);
            }
            for (int i = 0; i < 2000; ++i) {
                int status = 0;
                if (waitpid(helper, &status, WNOHANG) == helper) {
                    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 127 ? 0 : 11);
                }
                usleep(10000);
            }
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
            _exit(12);
        }
        int status = 0;
        ASSERT_EQ(waitpid(module, &status, 0), module);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": 10 no start-up, 11 the "
                                          << "helper's status, 12 the helper hung in exit()";
    }
}

// Growing the table later, with threads running, makes the growing thread
// wait for the kernel; start-up makes room while it is cheap. A module
// started by a service manager begins with the kernel's smallest table; a
// forked process gets one sized to its parent's open descriptors, so the
// module runs in the child of a child that closed all but the standard three.
TEST(StartUp, MakesRoomForAHundredTransfersBeforeItsFirstThread) {
    TempRoot root;
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    if (!dlk::singleThreaded()) GTEST_SKIP() << "this test process already runs threads";
    th::setInt("Global.ServerMode", 2);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        const pid_t module = fork();
        if (module < 0) _exit(10);
        if (module == 0) {
            if (descriptorTableSize() >= 256) _exit(11);  // nothing to show
            if (!dlk::singleThreaded()) _exit(20);        // a sanitizer's thread runs
            if (startModule("quorvia.dlk.player") == nullptr) _exit(12);
            _exit(descriptorTableSize() >= 256 ? 0 : 13);
        }
        int status = 0;
        if (waitpid(module, &status, 0) != module || !WIFEXITED(status)) _exit(14);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "every process here runs a sanitizer's thread";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-14: see the test";
}

TEST(StartUp, FillsTheRuntimeRecordAndNeverWritesErrnoOnSuccess) {
    TempRoot root;
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    th::setInt("Global.ServerMode", 5);
    EXPECT_EQ(DBusLibuvGetRuntime(), nullptr);
    EXPECT_EQ(GetDBusDefaultLoop(), uv_default_loop());
    EXPECT_EQ(GetCurrWIFIConnStatus(), 0);
    int before = 0;
    EXPECT_EQ(DBusWithLibuvCfgInit(&before, "alarm"), 0);  // lost: start-up clears the record

    // A module's loop lives as long as the process: a loop in static storage.
    static uv_loop_t loop;
    uv_loop_init(&loop);
    int err = 0;
    dlk::test::ConsoleCapture log;
    DBusConnection* conn =
        DBusWithLibuvInit(&loop, "quorvia.dlk.player", nullptr, nullptr, nullptr, &err);
    // The banner: short name, the host's version, build date and time, the
    // compiler, the pointer width; at Info and without the message prefix.
    const std::string banner = std::string("player Ver:") + GetCurrentVersion() + " (Build: ";
    const bool bannerSeen = log.waitFor(banner);
    log.stop();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(bannerSeen) << log.text();
    {
        const std::string text = log.text();
        const size_t at = text.find(banner);
        const size_t lineStart =
            text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        const std::string line = text.substr(lineStart, text.find('\n', at) - lineStart);
        EXPECT_NE(line.find("] [I] " + banner), std::string::npos) << line;
        EXPECT_NE(line.find("  GCC Ver:"), std::string::npos) << line;
        EXPECT_NE(line.find(") With " + std::to_string(sizeof(void*) * 8) + "(bits) OS"),
                  std::string::npos)
            << line;
    }
    const auto dump = th::callArgs("DumpCurServerAddr");
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(dump[0][0], "Default");
    LibuvDBusParam* rt = DBusLibuvGetRuntime();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->pLoop, &loop);
    EXPECT_EQ(rt->pLoopAlias, &loop);
    EXPECT_EQ(rt->pConnection, conn);
    EXPECT_EQ(rt->modId, 4u);
    EXPECT_EQ(rt->pBusName, dlk::bus::g_pModInfoTable[4].pBusName);
    EXPECT_STREQ(rt->pObjPath, "/quorvia/dlk/player");
    EXPECT_EQ(rt->pOnMsgCb, nullptr);
    EXPECT_NE(rt->pOnDaemonCb, nullptr);
    EXPECT_EQ(rt->pConfig, nullptr);
    EXPECT_EQ(GetDBusDefaultLoop(), &loop);
    EXPECT_EQ(th::serverMode(), std::optional<int>(5));

    const auto hb = th::callArgs("HeartDaemonInit");
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0][0], "4");
    EXPECT_EQ(hb[0][1], "20000");
    EXPECT_NE(th::heartbeatCallback(), nullptr);
    EXPECT_EQ(th::calls("EvpSystemInit"), 1);
    EXPECT_EQ(th::calls("CfgFileInit"), 1);

    int cfg = 0;
    EXPECT_EQ(DBusWithLibuvCfgInit(&cfg, "player"), 0);
    EXPECT_EQ(rt->pConfig, &cfg);
    EXPECT_EQ(DBusWithLibuvCfgInit(nullptr, "player"), -1);
    EXPECT_EQ(rt->pConfig, &cfg);
    EXPECT_EQ(th::calls("CfgGlobalEnvInit"), 3);

    // The connection's socket got exactly one poll handle.
    for (int i = 0; i < 20; ++i) uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(dlk::bus::pollHandlesCreated(), 1);
}

// A private connection of the test's own on the bus that is the primary
// owner of name (allowing no replacement), or nullptr.
DBusConnection* connectionOwning(const char* name) {
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (conn != nullptr && dbus_bus_request_name(conn, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
                               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    dbus_error_free(&e);
    return conn;
}

TEST(StartUp, KeepsTheFirstOwnerOfANameThatAllowsNoReplacement) {
    TempRoot root;
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    DBusConnection* other = connectionOwning("quorvia.dlk.ota");
    ASSERT_NE(other, nullptr);
    th::setInt("Global.ServerMode", 2);
    int err = 0;
    EXPECT_EQ(
        DBusWithLibuvInit(uv_default_loop(), "quorvia.dlk.ota", nullptr, nullptr, nullptr, &err),
        nullptr);
    EXPECT_EQ(err, -5);
    dbus_connection_close(other);
    dbus_connection_unref(other);
}

// The daemon's queue of requests for `name`, asked on `conn`.
std::vector<std::string> queuedOwners(DBusConnection* conn, const char* name) {
    std::vector<std::string> out;
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "ListQueuedOwners");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, nullptr);
    dbus_message_unref(call);
    if (reply == nullptr) return out;
    char** names = nullptr;
    int count = 0;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count,
                              DBUS_TYPE_INVALID)) {
        for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
        dbus_free_string_array(names);
    }
    dbus_message_unref(reply);
    return out;
}

std::string g_retryReceived;
int rememberText(uv_loop_t*, DBusConnection*, BusMessage* m) {
    g_retryReceived = m->pMsg;
    return 0;
}

// A module restarted while its old instance still exits: the old one holds
// the name and allows no replacement, so start-up is refused with -5, and
// the refused request leaves the daemon's queue. Once the holder is gone the
// name is free (not silently handed to the refused process), a retry in the
// same process owns it and receives, and the retry kept configuration,
// logging, the banner and the server mode from the first try.
TEST(StartUp, ARefusedStartUpLeavesTheNameQueueSoThatARetryOwnsTheName) {
    TempRoot root;
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    DBusConnection* holder = connectionOwning("quorvia.dlk.ota");
    ASSERT_NE(holder, nullptr);
    DBusConnection* alarm = connectionOwning("quorvia.dlk.alarm");
    ASSERT_NE(alarm, nullptr);
    th::setInt("Global.ServerMode", 2);
    static uv_loop_t loop;
    uv_loop_init(&loop);
    dlk::test::ConsoleCapture log;

    int err = 0;
    EXPECT_EQ(DBusWithLibuvInit(&loop, "quorvia.dlk.ota", rememberText, nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(err, -5);
    EXPECT_EQ(queuedOwners(alarm, "quorvia.dlk.ota"),
              std::vector<std::string>{dbus_bus_get_unique_name(holder)});

    dbus_connection_close(holder);
    dbus_connection_unref(holder);
    // The holder's departure frees the name: nobody was queued behind it.
    dlk::test::waitUntil(
        "the name without owner (not handed to the refused start-up)",
        [alarm] { return dbus_bus_name_has_owner(alarm, "quorvia.dlk.ota", nullptr) == 0; },
        std::chrono::seconds(10), std::chrono::milliseconds(10));

    err = 0;
    DBusConnection* conn =
        DBusWithLibuvInit(&loop, "quorvia.dlk.ota", rememberText, nullptr, nullptr, &err);
    ASSERT_NE(conn, nullptr) << "retry refused with " << err;
    EXPECT_EQ(err, 0);

    const char* text = "after the retry";
    const dbus_uint32_t src = 1, mask = 1u << 6, cmd = 0x1234;
    const dbus_uint32_t size = static_cast<dbus_uint32_t>(std::strlen(text));
    DBusMessage* m = dbus_message_new_method_call("quorvia.dlk.ota", "/quorvia/dlk/ota",
                                                  "quorvia.dlk.Tornvale", "API");
    dbus_message_set_no_reply(m, TRUE);
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32,
                             &cmd, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &text,
                             DBUS_TYPE_INVALID);
    dbus_connection_send(alarm, m, nullptr);
    dbus_connection_flush(alarm);
    dbus_message_unref(m);
    dlk::test::runLoopUntil(&loop, "the message to the retried module",
                            [] { return !g_retryReceived.empty(); });
    const bool bannerSeen = log.waitFor("ota Ver:");
    log.stop();
    EXPECT_EQ(g_retryReceived, text);

    // Kept from the first try: one set-up of configuration and logging, one
    // banner, one server-mode read; the heartbeat and the host's system
    // start come only with the start-up that succeeded.
    EXPECT_TRUE(bannerSeen);
    EXPECT_EQ(log.count("ota Ver:"), 1) << log.text();
    EXPECT_EQ(log.count("dbus: Could not request dbus name"), 1);
    EXPECT_EQ(th::calls("CfgFileInit"), 1);
    EXPECT_EQ(serverModeReads("CfgGetIntValueV1", "Global.ServerMode"), 1);
    EXPECT_EQ(th::calls("DumpCurServerAddr"), 1);
    EXPECT_EQ(th::calls("HeartDaemonInit"), 1);
    EXPECT_EQ(th::calls("EvpSystemInit"), 1);
    dbus_connection_close(alarm);
    dbus_connection_unref(alarm);
}

struct ChainCase;
void PrintTo(const ChainCase& c, std::ostream* os);

struct ChainCase {
    const char* label;
    int v2Value;              // < 0: "ServerMode" unreadable too
    const char* shellOutput;  // null: no output
    int expectedMode;
    const char* finalLine;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.label; }

class ServerModeChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ServerModeChain, FallsBackAfterFiveFailedReads) {
    const ChainCase& c = GetParam();
    dlk::bus::testing::setRetryPauseMicroseconds(10000);  // the chain, not the 5 s of pauses
    TempRoot root;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root.dir() + "/no-bus").c_str(), 1);
    th::setIntError("Global.ServerMode", -1, 5);
    if (c.v2Value >= 0) th::setInt("ServerMode", c.v2Value);
    const std::string shell = c.shellOutput != nullptr ? c.shellOutput : "";
    const bool haveShell = c.shellOutput != nullptr;
    th::hooks().shellExec = [shell, haveShell](const char*, char** out) {
        *out = haveShell ? strdup(shell.c_str()) : nullptr;
        return 0;
    };
    dlk::test::ConsoleCapture log;
    int err = 0;
    DBusWithLibuvInit(uv_default_loop(), "quorvia.dlk.alarm", nullptr, nullptr, nullptr, &err);
    const bool seen = log.waitFor(c.finalLine);
    log.stop();
    EXPECT_TRUE(seen) << log.text();
    EXPECT_EQ(th::serverMode(), std::optional<int>(c.expectedMode));
    EXPECT_EQ(serverModeReads("CfgGetIntValueV1", "Global.ServerMode"), 5);
    EXPECT_EQ(serverModeReads("CfgGetIntValueV2", "ServerMode"), 1);
    EXPECT_EQ(log.count("ServerMode = 2, Error = -1"), 5);
    EXPECT_EQ(log.count("):Read Server Mode Error: ret = -1"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, ServerModeChain,
    ::testing::Values(
        ChainCase{"SecondKey", 7, nullptr, 7, "Recovery Server Mode OK: ServerMode = 7"},
        ChainCase{"LocalService", -1, "4\n", 4,
                  "Quorvia Controller Server Mode OK: ServerMode = 4"},
        ChainCase{"PublishMode", -1, nullptr, 2,
                  "GetServerModeFromCC Read Server Mode Error: ret = -2, Set to default: "
                  "PUBLISH_MODE"}),
    [](const auto& p) { return std::string(p.param.label); });

struct CcCase {
    const char* output;  // null: no output
    int mode;
    int err;
};

TEST(StartUp, ConvertsTheLocalServiceAnswerLikeStrtol) {
    const CcCase cases[] = {
        {"3\n", 3, 0},
        {nullptr, 9, -2},
        {"abc\n", 9, -1013},
        {"\n", 9, -1013},
        {"  42 7\n", 42, 0},
        {"-5\n6\n", -5, 0},
        {"99999999999999999999\n", 9, -1013},
        // An int's range on every target, whatever the width of long.
        {"2147483647\n", 2147483647, 0},
        {"-2147483648\n", -2147483647 - 1, 0},
        {"2147483648\n", 9, -1013},
        {"-2147483649\n", 9, -1013},
        {"4294967298\n", 9, -1013},
    };
    std::string seenCmd;
    for (const CcCase& c : cases) {
        const std::string text = c.output != nullptr ? c.output : "";
        const bool have = c.output != nullptr;
        th::hooks().shellExec = [&seenCmd, text, have](const char* cmd, char** out) {
            seenCmd = cmd;
            *out = have ? strdup(text.c_str()) : nullptr;
            return 0;
        };
        int err = 1;
        EXPECT_EQ(GetServerModeFromCC(9, &err), c.mode) << (have ? text : "null");
        EXPECT_EQ(err, c.err) << (have ? text : "null");
        EXPECT_EQ(GetServerModeFromCC(9, nullptr), c.mode);
    }
    EXPECT_EQ(seenCmd,
              "curl -s http://127.0.0.1:1705/httpenv/999 | grep \"env:\" | awk '{print $3}'");
}

TEST(StartUp, LogsHeartbeatsAndPausesOnlyForTheController) {
    TempRoot root;
    dlk::test::ConsoleCapture log;
    DLK_InitLOG("alarm", 0, 1);
    DLK_EnableLogLevel(31, 1);
    DLK_RunLogService();
    EXPECT_EQ(SetHBLAutoExit(7), 1);
    EXPECT_EQ(SetHBLAutoExit(0), 0);
    dlk::bus::DBusDeameonCb(3, 0);
    dlk::bus::DBusDeameonCb(3, 1);
    dlk::bus::DBusDeameonCb(0, 1);  // auto-exit off: no pause either
    const std::string name3 = ModuleNameToString(3);
    const bool seen = log.waitFor("(0) Msg: [Disconnect]");
    log.stop();
    EXPECT_TRUE(seen);
    EXPECT_EQ(log.count("Daemon " + name3 + "(3) Msg: [Connect]"), 1) << log.text();
    EXPECT_EQ(log.count("Daemon " + name3 + "(3) Msg: [Disconnect]"), 1);
}

class DebugFlag : public ::testing::TestWithParam<bool> {};

TEST_P(DebugFlag, ReenablesTheStandardLevelsOnlyWithoutTheFlagFile) {
    const bool present = GetParam();
    TempRoot root;
    if (present) {
        std::filesystem::create_directories(root.dir() + "/mnt/UDISK");
        std::ofstream(root.dir() + "/mnt/UDISK/debug.dbg") << "1";
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root.dir() + "/no-bus").c_str(), 1);
    th::setInt("Global.ServerMode", 2);
    uv_loop_t loop;
    uv_loop_init(&loop);
    int err = 0;
    // Start-up stops at the bus (-3), after it queued the check on the loop.
    EXPECT_EQ(DBusWithLibuvInit(&loop, "quorvia.dlk.alarm", nullptr, nullptr, nullptr, &err),
              nullptr);
    DLK_EnableLogLevel(31, 0);
    uv_run(&loop, UV_RUN_DEFAULT);  // ends when the check completed
    EXPECT_EQ(dlk::log::g_iMinLevel.load() & 31, present ? 0 : 31);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

INSTANTIATE_TEST_SUITE_P(StartUp, DebugFlag, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Present" : "Absent"; });

}  // namespace
}  // namespace dlk::testing
