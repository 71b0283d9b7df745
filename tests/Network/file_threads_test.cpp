// The downloads' file work runs on a small pool, one queue per download: a
// destination that stops taking bytes holds up its own download only, and
// the shut-down does not wait for ever on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Framework/Network/net_testing.h"
#include "Network/net_test_support.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

class AStalledDestination : public ::testing::Test {
protected:
    AStalledDestination() {
        dlk::testhost::reset();
        dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A reader that takes nothing: the pipe fills, and the file thread
        // writing to it blocks.
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
    }
    ~AStalledDestination() override {
        if (reader >= 0) ::close(reader);
    }
    const char* start(const std::string& url, const std::string& path, Completion& c) {
        return InetHttpDlFileAsync(url.c_str(), path.c_str(), recordCompletion, nullptr, &c);
    }
    // Runs the loop until the pipe is full, so that the next write to it
    // blocks: it holds at least half its capacity and has taken nothing for
    // 200 ms. (Its bytes alone do not tell: a pipe is full when its page
    // slots are, and writes of odd sizes leave them partly filled.)
    void untilThePipeIsFull() {
        const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
        const int half = (capacity > 0 ? capacity : 65536) / 2;
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        loop.runUntil([&] {
            int queued = 0;
            if (::ioctl(reader, FIONREAD, &queued) != 0) return false;
            const auto now = std::chrono::steady_clock::now();
            if (queued != last) {
                last = queued;
                since = now;
                return false;
            }
            return queued >= half && now - since >= std::chrono::milliseconds(200);
        });
    }

    TestRoot root;
    Nginx nginx{root};
    LogCapture logs;
    EngineLoop loop;
    std::string fifo = root / "data/pipe";
    int reader = -1;
};

TEST_F(AStalledDestination, HoldsUpOnlyItsOwnDownload) {
    const std::string toPipe = pattern(2 * 1024 * 1024, 7);
    const std::string toFile = pattern(4 * 1024 * 1024, 9);
    nginx.put("pipe.bin", toPipe);
    nginx.put("file.bin", toFile);
    Completion piped, filed;
    ASSERT_NE(start(nginx.url("/pipe.bin"), fifo, piped), nullptr);
    untilThePipeIsFull();

    // With one file thread, this download's writes would wait behind the
    // blocked one until the scan stopped it.
    ASSERT_NE(start(nginx.url("/file.bin"), root / "data/file.bin", filed), nullptr);
    loop.runUntil([&] { return filed.calls > 0; });
    EXPECT_EQ(filed.status, 0);
    EXPECT_TRUE(readFile(root / "data/file.bin") == toFile);
    EXPECT_EQ(piped.calls, 0) << "the pipe's download ended while nothing read from it";

    // The reader comes back and takes everything.
    std::string got;
    ASSERT_EQ(::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
    std::thread reading([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    loop.runUntilDone(piped);
    reading.join();
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(got == toPipe);
}

// The received bytes are written by the end of the loop turn that took
// them, however few: nothing waits for more bytes that may never come.
TEST(ASilentSource, HasWhatItSentWrittenWhileItSendsNothingMore) {
    dlk::testhost::reset();
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
    TestRoot root;
    FaultServer faults;
    EngineLoop loop;
    // A few bytes, and batches of one and of several staging blocks.
    for (const int sent : {1000, 20000, 100000}) {
        Completion c;
        const std::string dest = root / ("data/s" + std::to_string(sent));
        const char* id = InetHttpDlFileAsync(faults.url("/stall?n=" + std::to_string(sent)).c_str(),
                                             dest.c_str(), recordCompletion, nullptr, &c);
        ASSERT_NE(id, nullptr);
        const std::string part = dest + "." + std::string(id) + ".part";
        loop.runUntil([&] {
            struct stat st {};
            return ::stat(part.c_str(), &st) == 0 && st.st_size == sent;
        });
        EXPECT_TRUE(readFile(part) == pattern(sent)) << sent;
        EXPECT_EQ(c.calls, 0) << sent;
        EXPECT_EQ(InetCancelDownload(id), 0);
        loop.runUntilIdle();
    }
}

TEST_F(AStalledDestination, IsLeftBehindByTheShutDownWithOneLine) {
    nginx.put("pipe.bin", pattern(2 * 1024 * 1024, 7));
    Completion piped;
    ASSERT_NE(start(nginx.url("/pipe.bin"), fifo, piped), nullptr);
    untilThePipeIsFull();
    InetUnInit();  // returns although a file thread cannot finish its write
    EXPECT_EQ(piped.calls, 1);
    EXPECT_EQ(piped.status, -28);
    EXPECT_EQ(logs.count(LOG_Error, "stuck on its destination"), 1);
    EXPECT_EQ(dlk::net::testing::requestCount(), 0u) << "a record outlived the shut-down";
    // The thread left behind gets EPIPE once the reader goes, and ends.
    ::close(reader);
    reader = -1;
}

}  // namespace
}  // namespace dlk::net::test
