// The key reader on a loop set up as a module's, in both loop modes (paced
// by the idle handle, and event-driven): a burst of records written in the
// platform's own struct input_event layout through a FIFO standing for the
// key device arrives whole and in order, a record cut between two writes
// included, from one opening of the device; after the writer's end the
// reader opens the device again and the next burst arrives too.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "Framework/libuvEngine/key_reader.h"
#include "Framework/libuvEngine/loop_adapters.h"
#include "Framework/libuvEngine/loop_thread.h"
#include "Framework/libuvEngine/module_table.h"
#include "libuvEngine/bus_fixture.h"
#include "support/run_until.h"
#include "support/test_host.h"

namespace dlk::testing {
namespace {

using Record = std::tuple<int, int, int>;  // type, code, value
std::vector<Record> g_received;

void onKey(uint16_t type, uint16_t code, int32_t value) {
    g_received.emplace_back(type, code, value);
}

// Press and release of three keys as a keyboard reports them: the scan
// code, the key, the report that ends the packet.
std::vector<Record> burst(int firstKey) {
    std::vector<Record> out;
    for (int k = firstKey; k < firstKey + 3; ++k) {
        for (int value : {1, 0}) {
            out.emplace_back(EV_MSC, MSC_SCAN, 0x70000 + k);
            out.emplace_back(EV_KEY, k, value);
            out.emplace_back(EV_SYN, SYN_REPORT, 0);
        }
    }
    return out;
}

// The records as the kernel writes them on this platform.
std::string encode(const std::vector<Record>& records) {
    std::string bytes;
    for (const auto& [type, code, value] : records) {
        input_event e{};
        e.type = static_cast<uint16_t>(type);
        e.code = static_cast<uint16_t>(code);
        e.value = value;
        bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
    }
    return bytes;
}

class KeyReader : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dlk-keyburst-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        device_ = root_ / "dev/input/event2";
        std::filesystem::create_directories(device_.parent_path());
        ASSERT_EQ(mkfifo(device_.c_str(), 0600), 0);
        ASSERT_EQ(setenv("DLK_ROOT", tmpl, 1), 0);
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(notify_, 0);
        ASSERT_GE(inotify_add_watch(notify_, device_.c_str(), IN_CLOSE_NOWRITE), 0);

        // The loop as a module runs it, in the mode of the parameter.
        dlk::testhost::setInt(bus::kIdleSleepKey, GetParam());
        ASSERT_TRUE(bus_.ok());
        dbus_error_init(&err_);
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err_);
        ASSERT_NE(conn_, nullptr) << err_.message;
        uv_loop_init(&loop_);
        bus::setLoopThread();
        ASSERT_EQ(bus::installWatchAndTimeoutAdapters(conn_, &loop_), 0);
        ASSERT_TRUE(bus::installWakeup(conn_, &loop_));
        bus::startIdle(conn_, &loop_);
        uv_run(&loop_, UV_RUN_NOWAIT);
        bus::g_LibuvDBusParam.pOnKeyEventCb = onKey;
        g_received.clear();
    }
    void TearDown() override {
        bus::g_LibuvDBusParam.pOnKeyEventCb = nullptr;
        if (notify_ >= 0) close(notify_);
        dbus_error_free(&err_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Runs the loop until `count` records arrived; the loop wakes by itself
    // for them (nothing of the test's wakes it).
    void runUntil(std::size_t count, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
        dlk::test::runLoopAloneUntil(
            &loop_, "the records written", [count] { return g_received.size() >= count; },
            std::chrono::seconds(10), file, line);
    }
    // How often the device was closed by a reader since the last call.
    int readerCloses() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t len;
        while ((len = read(notify_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + len;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                n += (e->mask & IN_CLOSE_NOWRITE) != 0;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return n;
    }
    void writeAll(int fd, const std::string& bytes) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::filesystem::path root_, device_;
    int notify_ = -1;
    PrivateBus bus_;
    DBusError err_;
    DBusConnection* conn_ = nullptr;
    static uv_loop_t loop_;  // lives as long as the process, like a module's
};
uv_loop_t KeyReader::loop_;

TEST_P(KeyReader, DeliversEveryRecordOfABurstFromOneOpening) {
    bus::startKeyReader(&loop_);
    const int writer = open(device_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "the reader keeps the device open: " << std::strerror(errno);

    const std::vector<Record> first = burst(KEY_A);
    const std::string bytes = encode(first);
    // All at once but the second half of the last record, which comes later.
    const std::size_t cut = bytes.size() - sizeof(input_event) / 2;
    writeAll(writer, bytes.substr(0, cut));
    runUntil(first.size() - 1);
    EXPECT_EQ(g_received.size(), first.size() - 1);
    writeAll(writer, bytes.substr(cut));
    runUntil(first.size());
    EXPECT_EQ(g_received, first);
    EXPECT_EQ(readerCloses(), 0) << "the device was closed between records";

    // The writer's end is the descriptor's end: the reader opens the device
    // again, and a new writer's burst arrives as well.
    close(writer);
    int closes = 0;
    dlk::test::runLoopAloneUntil(
        &loop_, "the reader's close of the device", [&] { return (closes += readerCloses()) > 0; },
        std::chrono::seconds(10));
    EXPECT_EQ(closes, 1);
    const int again = open(device_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(again, 0) << "the reader opened the device again: " << std::strerror(errno);
    const std::vector<Record> second = burst(KEY_Q);
    writeAll(again, encode(second));
    runUntil(first.size() + second.size());
    std::vector<Record> all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(g_received, all);
    close(again);
}

INSTANTIATE_TEST_SUITE_P(LoopModes, KeyReader, ::testing::Values(1000, 0),
                         [](const auto& p) { return p.param == 0 ? "EventLoop" : "PacedLoop"; });

}  // namespace
}  // namespace dlk::testing
