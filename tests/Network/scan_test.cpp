// The one-second download scan, judged against a clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Framework/Network/net_testing.h"
#include "Framework/Network/request_table.h"
#include "Network/net_test_support.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

// Runs the download scan by hand under a fake clock. The fixture makes the engine read g_now and
// pauses the scan's own runs, so a test can start a download from the fault server, turn the loop
// until a known number of bytes has come, move g_now forward and call runDownloadScan itself. The
// completion's call count and status and the captured log records then show what the scan decided.
// g_now keeps its value from one test to the next, so tests only add to it and think in elapsed
// seconds.
std::atomic<std::uint32_t> g_now{5000};
std::uint32_t fakeClock() { return g_now.load(); }

class TheDownloadScan : public ::testing::Test {
protected:
    TheDownloadScan() {
        dlk::testhost::reset();
        dlk::net::testing::setClock(fakeClock);
        dlk::net::testing::setScanPaused(true);
    }
    ~TheDownloadScan() override { dlk::net::testing::setScanPaused(false); }

    // Passes c as the user data, so c must outlive the request. It is a local of the test body and
    // gone before the fixture's loop is destroyed, which is why the tests run the loop until idle
    // before they return. The id is copied so that it can still be used after the request has
    // ended.
    std::string start(const std::string& query, Completion& c, const std::string& name) {
        const char* id = InetHttpDlFileAsync(faults.url(query).c_str(), (root / name).c_str(),
                                             recordCompletion, nullptr, &c);
        EXPECT_NE(id, nullptr);
        return id != nullptr ? id : "";
    }
    InetRequest* request(const std::string& id) { return requestTable().find(id); }
    // Looks the request up again at each check instead of keeping a pointer across loop turns. If
    // the download ends too early, the condition never holds and only the test's TIMEOUT ends the
    // wait.
    void waitForBytes(const std::string& id, std::uint32_t n) {
        loop.runUntil([&] { return request(id) != nullptr && request(id)->iSize >= n; });
    }

    // Members are destroyed in reverse order: the loop stops the engine while the servers, the log
    // capture and the directory tree still exist.
    TestRoot root;
    FaultServer faults;
    LogCapture logs;
    EngineLoop loop;
};

TEST_F(TheDownloadScan, StopsADownloadBelowTheAverageSpeedWithItsFigures) {
    Completion c;
    const std::string id = start("/stall?n=99000", c, "data/slow.bin");
    waitForBytes(id, 99000);
    // 99000 bytes in 11 s is 9000 bytes/s, below the minimum. No byte came during those 11 s
    // either, yet the speed record is the one expected.
    g_now += 11;
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -28);
    EXPECT_EQ(c.size, 99000u);
    EXPECT_EQ(logs.count(LOG_Error, "Download Speed less than 10k/s: " + id + " (99K/11s)"), 1);
    // The transfer ends without a second call; what came is removed.
    loop.runUntilIdle();
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(fileExists(root / "data/slow.bin"));
    EXPECT_TRUE(listDir(root / "data").empty());
    EXPECT_TRUE(listDir(root.dlDir()).empty());
    EXPECT_GE(logs.count(LOG_Debug, "Cancel Download: " + id), 1);
}

TEST_F(TheDownloadScan, JudgesTheSpeedOfADownloadPastFourGibibytesByItsFullCount) {
    Completion c;
    const std::string id = start("/stall?n=99000", c, "data/big.bin");
    waitForBytes(id, 99000);
    // The count handed to callbacks is 32 bits and has wrapped; the bytes
    // really written (5 GiB in 11 s) are far above the minimum rate.
    request(id)->iBytesWritten = 5ull << 30;
    // At 99000 bytes in 11 s this count alone would look too slow, so the download survives only
    // if the scan divides iBytesWritten.
    request(id)->iSize = 99000;
    g_now += 11;
    request(id)->iLastRecvTime = g_now;  // and it has not stalled
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(logs.count(LOG_Error, "Download Speed"), 0);
    EXPECT_EQ(InetCancelDownload(id.c_str()), 0);
    loop.runUntilIdle();
    EXPECT_EQ(c.calls, 1);
}

TEST_F(TheDownloadScan, StopsADownloadThatStalledAfterItsFirstBytes) {
    Completion c;
    const std::string id = start("/stall?n=200000", c, "data/stall.bin");
    waitForBytes(id, 200000);
    g_now += 10;  // exactly 10 seconds without a chunk is still fine
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(c.calls, 0);
    // 200000 bytes in 11 s is still about 18000 bytes/s, so only the stall rule can apply.
    g_now += 1;
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -28);
    EXPECT_EQ(logs.count(LOG_Error, "Download Timeout: " + id), 1);
    EXPECT_EQ(logs.count(LOG_Error, "Download Speed"), 0);
    loop.runUntilIdle();
    EXPECT_EQ(c.calls, 1);
}

TEST_F(TheDownloadScan, StopsADownloadRunningLongerThanHalfAnHour) {
    Completion c;
    const std::string id = start("/trickle?n=20000000", c, "data/long.bin");
    // The size keeps the speed rule out: 20000000 bytes in 1801 s is about 11100 bytes/s.
    waitForBytes(id, 20000000);
    g_now += 1801;
    // The next trickled byte arrives "now", so neither speed nor stall applies.
    loop.runUntil([&] { return request(id)->iLastRecvTime == g_now.load(); });
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -28);
    EXPECT_EQ(logs.count(LOG_Error, "Download More than 1800 seconds: " + id + " (20000K/1801s)"),
              1);
    loop.runUntilIdle();
}

TEST_F(TheDownloadScan, StopsOneDownloadPerRunOldestFirst) {
    Completion older, newer;
    // Both downloads start at the same fake second, so the order of the two calls, not the clock,
    // makes this one the older.
    const std::string a = start("/stall?n=0", older, "data/a.bin");
    const std::string b = start("/stall?n=0", newer, "data/b.bin");
    g_now += 11;
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(older.calls, 1);
    EXPECT_EQ(newer.calls, 0);
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(newer.calls, 1);
    EXPECT_EQ(logs.count(LOG_Error, "Download Speed less than 10k/s: " + a + " (0K/11s)"), 1);
    EXPECT_EQ(logs.count(LOG_Error, "Download Speed less than 10k/s: " + b + " (0K/11s)"), 1);
    // Neither a later run nor a cancel calls a stopped download again.
    dlk::net::testing::runDownloadScan();
    InetCancelDownload(a.c_str());
    loop.runUntilIdle();
    EXPECT_EQ(older.calls, 1);
    EXPECT_EQ(newer.calls, 1);
}

TEST_F(TheDownloadScan, LeavesWebServiceRequestsAlone) {
    Completion c;
    const char* id =
        InetHttpWebServicePostAsync(faults.url("/never").c_str(), nullptr, recordCompletion, &c);
    ASSERT_NE(id, nullptr);
    const std::string idCopy = id;
    loop.runUntil([&] { return faults.requests().size() == 1; });
    // Far past the 10 second and 1800 second limits, with no byte received, so a download would be
    // stopped here.
    g_now += 5000;
    dlk::net::testing::runDownloadScan();
    EXPECT_EQ(c.calls, 0);
    InetCancelDownload(idCopy.c_str());
    // Holds before the loop turns again: the cancel makes the completion call itself.
    EXPECT_EQ(c.calls, 1);
    loop.runUntilIdle();
}

}  // namespace
}  // namespace dlk::net::test
