// The modules' bus policy against a private dbus-daemon: its configuration
// is a session bus that lets every local user connect and keeps the session
// bus's own near-infinite limits, then includes the policy snippet (built
// from doc/dbus/quorvia-dlk.conf.in with root's group as the module group).
// A process of another user ("nobody", a forked child that drops root) must
// not own a module name; the allowed user can. The daemon's limits bound a
// message to what the protocol needs and the bytes queued for a receiver
// that stops reading.
//
// Runs as root only (it switches users); skipped otherwise.
#include <dbus/dbus.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "support/bus_config.h"

namespace {

constexpr std::uint32_t kMaxText = 0x1FFFFF;          // DBUS_MSG_MAX_PAD_SIZE
constexpr std::uint32_t kQueueLimit = 8u * 2162688u;  // max_outgoing_bytes: 8 messages

struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A dbus-daemon with a configuration of the test's own, in a directory every
// user can reach (its socket lies there), stopped by its pid.
class PolicyBus {
public:
    PolicyBus() {
        char tmpl[] = "/tmp/dlk-bus-policy-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        chmod(tmpl, 0755);
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config) << dlk::test::sessionBusConfig(
            "unix:dir=" + dir_, "    <allow user=\"*\"/>\n",
            R"(  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <include>)" + std::string(DLK_POLICY_SNIPPET) +
                "</include>\n");
        int addrPipe[2];
        int pidPipe[2];
        if (pipe(addrPipe) != 0 || pipe(pidPipe) != 0) return;
        const std::string configArg = "--config-file=" + config;
        const std::string addrArg = "--print-address=" + std::to_string(addrPipe[1]);
        const std::string pidArg = "--print-pid=" + std::to_string(pidPipe[1]);
        const pid_t child = fork();
        if (child == 0) {
            close(addrPipe[0]);
            close(pidPipe[0]);
            execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--fork", "--nosyslog",
                   addrArg.c_str(), pidArg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(addrPipe[1]);
        close(pidPipe[1]);
        address_ = readLine(addrPipe[0]);
        const std::string pidText = readLine(pidPipe[0]);
        close(addrPipe[0]);
        close(pidPipe[0]);
        int status = 0;
        waitpid(child, &status, 0);
        pid_ = pidText.empty() ? -1 : static_cast<pid_t>(std::atol(pidText.c_str()));
    }
    ~PolicyBus() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    PolicyBus(const PolicyBus&) = delete;
    PolicyBus& operator=(const PolicyBus&) = delete;

    bool ok() const { return pid_ > 0 && !address_.empty(); }

    // A registered connection of this process, or null.
    Connection connect() const {
        DBusError err;
        dbus_error_init(&err);
        Connection c(dbus_connection_open_private(address_.c_str(), &err));
        if (c && !dbus_bus_register(c.get(), &err)) c.reset();
        dbus_error_free(&err);
        return c;
    }

private:
    static std::string readLine(int fd) {
        std::string out;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
        return out;
    }

    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// What a request for a bus name got.
enum NameResult { kOwned = 0, kDenied = 1, kFailed = 2, kNoUser = 3 };

// Asks for the name from a forked child running as uid/gid (root: as it
// is); the child's result.
NameResult requestNameAs(const PolicyBus& bus, uid_t uid, gid_t gid, const char* name) {
    const pid_t child = fork();
    if (child == 0) {
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(kNoUser);
        Connection c = bus.connect();
        if (!c) _exit(kFailed);
        DBusError err;
        dbus_error_init(&err);
        const int rc = dbus_bus_request_name(c.get(), name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        int result = kFailed;
        if (rc == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) result = kOwned;
        if (dbus_error_is_set(&err) && dbus_error_has_name(&err, DBUS_ERROR_ACCESS_DENIED))
            result = kDenied;
        dbus_error_free(&err);
        _exit(result);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kFailed;
    return static_cast<NameResult>(WEXITSTATUS(status));
}

// A unicast of the modules' protocol (alarm to player) with a text of n bytes.
Message unicast(const char* destination, std::uint32_t n) {
    Message m(dbus_message_new_method_call(destination, "/quorvia/dlk/player",
                                           "quorvia.dlk.Tornvale", "API"));
    if (!m) return m;
    std::string text(n, 'a');
    const char* p = text.c_str();
    dbus_uint32_t src = 1, mask = 0x10, cmd = 0x1234, size = n;
    dbus_message_set_no_reply(m.get(), TRUE);
    if (!dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask,
                                  DBUS_TYPE_UINT32, &cmd, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING,
                                  &p, DBUS_TYPE_INVALID))
        m.reset();
    return m;
}

bool send(DBusConnection* c, const Message& m) {
    if (!m || !dbus_connection_send(c, m.get(), nullptr)) return false;
    dbus_connection_flush(c);
    return true;
}

// Reads until a call of the modules' protocol arrives (its text length), or
// the connection ends or nothing came for a minute (-1).
long nextUnicastLength(DBusConnection* c) {
    for (int turn = 0; turn < 600; ++turn) {
        while (Message m{dbus_connection_pop_message(c)}) {
            if (!dbus_message_is_method_call(m.get(), "quorvia.dlk.Tornvale", "API")) continue;
            dbus_uint32_t src, mask, cmd, size;
            const char* text = nullptr;
            if (!dbus_message_get_args(m.get(), nullptr, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32,
                                       &mask, DBUS_TYPE_UINT32, &cmd, DBUS_TYPE_UINT32, &size,
                                       DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
                return -1;
            return static_cast<long>(std::strlen(text));
        }
        if (!dbus_connection_read_write(c, 100)) return -1;
    }
    return -1;
}

// Turns the connection's I/O until the daemon has closed it; false when it
// was still open after a minute.
bool waitForDisconnect(DBusConnection* c) {
    for (int turn = 0; turn < 600; ++turn) {
        if (!dbus_connection_read_write(c, 100)) return true;
        while (Message m{dbus_connection_pop_message(c)}) {
        }
        if (!dbus_connection_get_is_connected(c)) return true;
    }
    return false;
}

// One figure of the daemon's statistics of a connection; -1 when absent.
long long connectionStat(DBusConnection* c, const char* uniqueName, const char* key) {
    Message call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Debug.Stats",
                                              "GetConnectionStats"));
    if (!call ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &uniqueName, DBUS_TYPE_INVALID))
        return -1;
    DBusError err;
    dbus_error_init(&err);
    Message reply(dbus_connection_send_with_reply_and_block(c, call.get(), 60000, &err));
    dbus_error_free(&err);
    if (!reply) return -1;
    DBusMessageIter top, dict;
    if (!dbus_message_iter_init(reply.get(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return -1;
    dbus_message_iter_recurse(&top, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&dict, &entry);
        const char* name = nullptr;
        dbus_message_iter_get_basic(&entry, &name);
        if (std::string(name) != key) continue;
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_UINT32) return -1;
        dbus_uint32_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
    }
    return -1;
}

class BusPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the bus policy test switches users and needs root; run it as root";
        const passwd* pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no user 'nobody' on this system";
        nobodyUid_ = pw->pw_uid;
        nobodyGid_ = pw->pw_gid;
        ASSERT_TRUE(bus_.ok()) << "the private dbus-daemon did not start";
    }

    PolicyBus bus_;
    uid_t nobodyUid_ = 0;
    gid_t nobodyGid_ = 0;
};

TEST_F(BusPolicy, LetsOnlyTheModuleGroupOwnModuleNames) {
    // clang-format off
    struct { const char* name; NameResult asNobody; NameResult asModule; } cases[] = {
        {"quorvia.dlk.player",     kDenied, kOwned},
        {"quorvia.dlk.controller", kDenied, kOwned},
        {"quorvia.dlk",            kDenied, kOwned},
        // Names outside the modules' namespace are not the policy's concern.
        {"org.example.Unrelated",  kOwned,  kOwned},
        {"quorvia.dlkx",           kOwned,  kOwned},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(requestNameAs(bus_, nobodyUid_, nobodyGid_, c.name), c.asNobody) << c.name;
        EXPECT_EQ(requestNameAs(bus_, 0, 0, c.name), c.asModule) << c.name;
    }
}

TEST_F(BusPolicy, CarriesTheLargestTextAndRefusesLargerMessages) {
    Connection player = bus_.connect();
    Connection alarm = bus_.connect();
    ASSERT_TRUE(player && alarm);
    DBusError err;
    dbus_error_init(&err);
    ASSERT_EQ(dbus_bus_request_name(player.get(), "quorvia.dlk.player", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                    &err),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    dbus_error_free(&err);

    ASSERT_TRUE(send(alarm.get(), unicast("quorvia.dlk.player", kMaxText)));
    EXPECT_EQ(nextUnicastLength(player.get()), static_cast<long>(kMaxText));

    // 3 MiB is over the daemon's message size: it drops the sender's
    // connection, and the receiver never sees the message.
    ASSERT_TRUE(send(alarm.get(), unicast("quorvia.dlk.player", 3u << 20)));
    EXPECT_TRUE(waitForDisconnect(alarm.get()));
    Connection other = bus_.connect();
    ASSERT_TRUE(other);
    ASSERT_TRUE(send(other.get(), unicast("quorvia.dlk.player", 5)));
    EXPECT_EQ(nextUnicastLength(player.get()), 5) << "the oversized message was delivered";
}

TEST_F(BusPolicy, BoundsWhatTheDaemonQueuesForAReceiverThatStopsReading) {
    Connection stuck = bus_.connect();  // never reads
    Connection player = bus_.connect();
    Connection sender = bus_.connect();
    ASSERT_TRUE(stuck && player && sender);
    const char* stuckName = dbus_bus_get_unique_name(stuck.get());
    ASSERT_NE(stuckName, nullptr);
    DBusError err;
    dbus_error_init(&err);
    ASSERT_EQ(dbus_bus_request_name(player.get(), "quorvia.dlk.player", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                    &err),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    dbus_error_free(&err);

    // Twice the queue's limit for the receiver that never reads. Had the
    // daemon stopped reading the sender instead, these flushes would never
    // end.
    constexpr int kMessages = 2 * kQueueLimit / (1u << 20);
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(send(sender.get(), unicast(stuckName, 1u << 20)));

    // The daemon handles the sender's messages in order, so its answer comes
    // after all of them were queued or refused.
    const long long peak = connectionStat(sender.get(), stuckName, "PeakOutgoingBytes");
    ASSERT_GE(peak, 0) << "the daemon has no statistics interface";
    EXPECT_GT(peak, 0);
    // At most the limit plus the one message that crossed it.
    EXPECT_LE(peak, static_cast<long long>(kQueueLimit) + (1 << 20) + 4096) << peak;

    // The sender still reaches the other modules.
    ASSERT_TRUE(send(sender.get(), unicast("quorvia.dlk.player", kMaxText)));
    EXPECT_EQ(nextUnicastLength(player.get()), static_cast<long>(kMaxText));
}

}  // namespace
