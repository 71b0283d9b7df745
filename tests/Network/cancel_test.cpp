// Cancellation: one completion call per request, whenever it comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Framework/Network/net_testing.h"
#include "Framework/Network/request_table.h"
#include "Network/net_test_support.h"
#include "support/run_until.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

// Fixture for requests that are cancelled at different moments. The servers run beside the engine
// loop, and the loop advances only when a test runs it, so a test can stop a transfer at a chosen
// state and look at the files and the recorded completion.
class ACancellation : public ::testing::Test {
protected:
    ACancellation() { dlk::testhost::reset(); }

    // Returns a copy of the id, which stays usable after the request has ended, or "" when the
    // start was refused. The Completion is the callback's user pointer, so it has to outlive the
    // request.
    std::string start(const std::string& url, Completion& c, const std::string& name) {
        const char* id = InetHttpDlFileAsync(url.c_str(), (root / name).c_str(), recordCompletion,
                                             recordProgress, &c);
        EXPECT_NE(id, nullptr);
        return id != nullptr ? id : "";
    }

    // Members are built in this order and destroyed in reverse: nginx needs root for its
    // construction, and the loop goes first while the servers and the directory still exist.
    TestRoot root;
    FaultServer faults;
    Nginx nginx{root};
    LogCapture logs;
    EngineLoop loop;
};

// Null, empty, unknown and already finished ids all give 0 and leave the recorded completion as it
// was.
TEST_F(ACancellation, IgnoresIdsThatNameNoLiveRequest) {
    nginx.put("fw.bin", "done");
    Completion c;
    const std::string id = start(nginx.url("/fw.bin"), c, "data/fw.bin");
    loop.runUntilIdle();
    ASSERT_EQ(c.calls, 1);
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* other : {static_cast<const char*>(nullptr), "", "not-an-id", id.c_str()}) {
        EXPECT_EQ(InetCancelDownload(other), 0);
    }
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
}

TEST_F(ACancellation, CallsBackOnceWithTheBytesSoFarAndLeavesTheDestinationAsItWas) {
    Completion c;
    const std::string id = start(faults.url("/stall?n=20000"), c, "data/part.bin");
    // Waiting for exactly 20000 received bytes makes the size reported below predictable. The
    // request is still in the table because the server holds the reply open.
    loop.runUntil([&] { return requestTable().find(id)->iSize == 20000; });
    // Any copy of the id text will do.
    const std::string copy = id;
    EXPECT_EQ(InetCancelDownload(copy.c_str()), 0);
    // The completion call comes from inside InetCancelDownload; the loop has not run in between.
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -28);
    EXPECT_EQ(c.size, 20000u);
    EXPECT_EQ(c.path, root / "data/part.bin");
    // The first cancel has used the id up, so this one finds nothing to complete.
    EXPECT_EQ(InetCancelDownload(copy.c_str()), 0);
    EXPECT_EQ(c.calls, 1);
    // The transfer ends soon after; what had arrived is removed.
    loop.runUntilIdle();
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(fileExists(root / "data/part.bin"));
    // An empty listing also rules out a part file, whose name differs from the destination's.
    EXPECT_TRUE(listDir(root / "data").empty());
    EXPECT_TRUE(listDir(root.dlDir()).empty());
}

// The three ways a running download is stopped from outside: by its id, by the periodic scan, or
// with the whole engine.
enum class Stop { Cancel, Scan, ShutDown };
struct StopCase {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup; without it a failure would show the case
    // as raw bytes.
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
    Stop how;
    bool viaTmp;
};

// Time for the download scan moves only when a test adds to it. The value carries over between
// cases, so tests step it relative to where it stands.
std::atomic<std::uint32_t> g_now{7000};
std::uint32_t fakeClock() { return g_now.load(); }

class AStoppedDownload : public ACancellation, public ::testing::WithParamInterface<StopCase> {};

// Stops a stalled download in each way, with its bytes in the temporary directory or beside the
// destination, and lists both directories from inside the completion call. A module may retry from
// that call, so the cleanup has to come before it, not merely before the loop is idle.
TEST_P(AStoppedDownload, FindsItsPartialFilesGoneInItsCompletionCall) {
    const StopCase& p = GetParam();
    dlk::testhost::hooks().freeSize = [&](const char*) {
        // 1 << 34 bytes (16 GiB) is room enough for the temporary file; 0 forces the part file
        // beside the destination.
        return p.viaTmp ? std::uint64_t{1} << 34 : std::uint64_t{0};
    };
    dlk::net::testing::setClock(fakeClock);
    Completion c;
    std::vector<std::string> leftAtCall;
    c.onComplete = [&](Completion&) {
        leftAtCall = listDir(root / "data");
        for (const std::string& name : listDir(root.dlDir())) leftAtCall.push_back(name);
    };
    const std::string id = start(faults.url("/stall?n=20000"), c, "data/part.bin");
    loop.runUntil([&] { return requestTable().find(id)->iSize == 20000; });
    // One partial file in either place shows that there is something to remove; otherwise the
    // empty listings below would prove nothing.
    ASSERT_EQ(listDir(root / "data").size() + listDir(root.dlDir()).size(), 1u);
    switch (p.how) {
        case Stop::Cancel:
            InetCancelDownload(id.c_str());
            break;
        case Stop::Scan:
            // No byte arrives while the clock moves on by 11, so the scan run by hand takes the
            // transfer for stalled.
            g_now += 11;
            dlk::net::testing::runDownloadScan();
            break;
        case Stop::ShutDown:
            InetUnInit();
            break;
    }
    ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -28);
    // The message is evaluated only on failure, when the list has a first element.
    EXPECT_TRUE(leftAtCall.empty()) << leftAtCall[0];
    loop.runUntilIdle();
    EXPECT_TRUE(listDir(root / "data").empty());
    EXPECT_TRUE(listDir(root.dlDir()).empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, AStoppedDownload, ::testing::Values(
    StopCase{"CancelDirect",     Stop::Cancel,   false},
    StopCase{"CancelThroughTmp", Stop::Cancel,   true},
    StopCase{"ScanDirect",       Stop::Scan,     false},
    StopCase{"ScanThroughTmp",   Stop::Scan,     true},
    StopCase{"ShutDownDirect",   Stop::ShutDown, false},
    StopCase{"ShutDownThroughTmp", Stop::ShutDown, true}),
    [](const auto& tpi) { return std::string(tpi.param.name); });
// clang-format on

// A module that cancels from its progress callback and frees its context in
// the completion call it gets there: no call of either kind comes afterwards.
struct CancelInProgress {
    std::string id;
    int progressCalls = 0;
    // Progress calls that came although the request was already cancelled; the tests expect 0.
    int progressAfterCancel = 0;
    int completions = 0;
    bool cancelled = false;
};
// Lets two progress calls pass and cancels from the third, while the engine is still inside the
// callback.
void cancelOnProgress(const char*, const char* pReqId, uint8_t, void* user) {
    auto* s = static_cast<CancelInProgress*>(user);
    ++s->progressCalls;
    if (s->cancelled) {
        ++s->progressAfterCancel;
        return;
    }
    if (s->progressCalls < 3) return;
    // Set before the cancel, so a progress call made from within InetCancelDownload would already
    // count as late.
    s->cancelled = true;
    InetCancelDownload(pReqId);
}
// Accepts no status but -28, so a transfer that ended by itself fails the test too.
void countCompletion(const char*, unsigned int, const char*, const char*, const char*, int status,
                     void* user) {
    auto* s = static_cast<CancelInProgress*>(user);
    ++s->completions;
    EXPECT_EQ(status, -28);
}

TEST_F(ACancellation, FromInsideTheProgressCallIsTheLastCallOfAnyKind) {
    CancelInProgress s;
    const char* id =
        InetHttpDlFileAsync(faults.url("/stall?n=20000").c_str(), (root / "data/p.bin").c_str(),
                            countCompletion, cancelOnProgress, &s);
    ASSERT_NE(id, nullptr);
    s.id = id;
    loop.runUntilIdle();
    // Without this check the test could pass although the callback never got as far as cancelling.
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(s.completions, 1);
    EXPECT_EQ(s.progressAfterCancel, 0);
    EXPECT_FALSE(fileExists(root / "data/p.bin"));
}

// Cancelled between two progress calls (from the loop, as a module's timer
// would): libcurl may look at the transfer once more before it ends, and
// that look reaches no callback.
TEST_F(ACancellation, FromTheLoopIsTheLastCallOfAnyKind) {
    CancelInProgress s;
    // With the flag already set, cancelOnProgress only counts and never cancels; the cancel comes
    // from the test itself.
    s.cancelled = true;  // every progress call from here on counts as late
    s.progressCalls = 100;
    const char* id =
        InetHttpDlFileAsync(faults.url("/stall?n=20000").c_str(), (root / "data/q.bin").c_str(),
                            countCompletion, cancelOnProgress, &s);
    ASSERT_NE(id, nullptr);
    const std::string reqId = id;
    loop.runUntil([&] { return requestTable().find(reqId)->iSize == 20000; });
    // The calls made while the bytes arrived were counted as well; from here on only those after
    // the cancel are.
    s.progressAfterCancel = 0;
    InetCancelDownload(reqId.c_str());
    loop.runUntilIdle();
    EXPECT_EQ(s.completions, 1);
    EXPECT_EQ(s.progressAfterCancel, 0);
}

// The cancel comes before the test has run the loop at all, so the completion reports size 0.
TEST_F(ACancellation, BeforeTheFirstByteEndsTheTransfer) {
    Completion c;
    const std::string id = start(faults.url("/stall?n=0"), c, "data/none.bin");
    InetCancelDownload(id.c_str());
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -28);
    EXPECT_EQ(c.size, 0u);
    // Lets the transfer itself wind down, which must not produce a second call.
    loop.runUntilIdle();
    EXPECT_EQ(c.calls, 1);
}

// The copy of the finish runs on the file worker; this one waits there until
// the loop has cancelled the request, so the cancel wins over libcurl's
// success: -28, and DEST keeps what it held. A retry of the same path
// started meanwhile is the one that lands.
TEST_F(ACancellation, ThatWinsOverLibcurlsSuccessLeavesTheDestinationToTheRetry) {
    // The two versions differ in length and pattern, so the final content tells which download
    // landed.
    nginx.put("fw.bin", pattern(50000));
    const std::string dest = root / "data/fw.bin";
    writeFile(dest, "old firmware");
    // copying tells the test that the worker has reached the copy; release lets the worker go on.
    // They are atomic because two threads use them.
    std::atomic<bool> copying{false}, release{false};
    dlk::testhost::hooks().copyFile = [&](const char* src, const char* dst) {
        // exchange returns false only to the first caller, so the first copy waits and the retry's
        // copy goes straight through.
        if (!copying.exchange(true)) {
            dlk::test::waitUntil("the test's release of the copy", [&] { return release.load(); });
        }
        writeFile(dst, readFile(src));
        return 0;
    };
    Completion first;
    const std::string id = start(nginx.url("/fw.bin"), first, "data/fw.bin");
    loop.runUntil([&] { return copying.load(); });
    EXPECT_EQ(InetCancelDownload(id.c_str()), 0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.status, -28);
    // All 50000 bytes had arrived: the cancel hit the finishing copy, not the transfer.
    EXPECT_EQ(first.size, 50000u);
    nginx.put("fw.bin", pattern(60000, 9));
    Completion retry;
    start(nginx.url("/fw.bin"), retry, "data/fw.bin");
    // Released only once the retry exists, so the cancelled copy finishes while another request is
    // aiming at the same destination.
    release = true;
    loop.runUntilIdle();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(retry.calls, 1);
    EXPECT_EQ(retry.status, 0);
    // Compared with == inside EXPECT_TRUE so that a failure does not print both contents.
    EXPECT_TRUE(readFile(dest) == pattern(60000, 9));
    // Neither request may leave its part file beside the destination.
    EXPECT_EQ(listDir(root / "data"), std::vector<std::string>{"fw.bin"});
    EXPECT_TRUE(listDir(root.dlDir()).empty());
}

TEST_F(ACancellation, AfterTheSuccessIsDecidedChangesNothing) {
    // Once the finish has found a success (the part file is being renamed),
    // the cancel is too late and the success is reported.
    nginx.put("fw.bin", pattern(5000));
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
    Completion c;
    const std::string id = start(nginx.url("/fw.bin"), c, "data/fw.bin");
    loop.runUntil([&] {
        InetRequest* req = requestTable().find(id);
        // The request may already be gone when the condition is next checked; a null result means
        // that the commit is past too, and avoids reading a released request.
        return req == nullptr || req->bCommitted;
    });
    EXPECT_EQ(InetCancelDownload(id.c_str()), 0);
    loop.runUntilIdle();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(readFile(root / "data/fw.bin") == pattern(5000));
}

TEST_F(ACancellation, FromInsideTheCompletionCallIsNoSecondCall) {
    nginx.put("fw.bin", "x");
    Completion c;
    // Cancels by the id recorded from this same call. The request is already being completed, so
    // the status stays 0 and the callback is not entered again.
    c.onComplete = [](Completion& self) { InetCancelDownload(self.id.c_str()); };
    start(nginx.url("/fw.bin"), c, "data/fw.bin");
    loop.runUntilIdle();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
}

TEST_F(ACancellation, EndsAWebServiceRequestWhoseServerNeverAnswers) {
    Completion c;
    const char* id =
        InetHttpWebServicePostAsync(faults.url("/never").c_str(), "q=1", recordCompletion, &c);
    ASSERT_NE(id, nullptr);
    const std::string copy = id;
    // Cancelling only after the server has seen the request makes sure that it was in flight,
    // waiting for a reply.
    loop.runUntil([&] { return faults.requests().size() == 1; });
    InetCancelDownload(copy.c_str());
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -28);
    EXPECT_FALSE(c.hadData);
    EXPECT_EQ(c.path, "");
    loop.runUntilIdle();  // the transfer itself ends too
    EXPECT_EQ(c.calls, 1);
}

TEST_F(ACancellation, WhoseCompletionCallShutsTheEngineDownEndsThere) {
    // A module may stop its transfers from inside the -28 call; the cancel
    // must not touch the request the shut-down has released.
    for (const bool web : {false, true}) {
        // The previous round's callback shut the engine down, so each round starts it on the
        // fixture's loop.
        ASSERT_EQ(dlk::net::testing::startOnLoop(loop.get()), 0);  // again after the first
        Completion c;
        c.onComplete = [](Completion&) { InetUnInit(); };
        std::string id;
        if (web) {
            const char* made = InetHttpWebServicePostAsync(faults.url("/never").c_str(), nullptr,
                                                           recordCompletion, &c);
            ASSERT_NE(made, nullptr);
            id = made;
        } else {
            id = start(faults.url("/stall?n=100"), c, "data/shut.bin");
        }
        // The server's list grows over both rounds: one request after the download, two after the
        // web service call.
        loop.runUntil([&] { return faults.requests().size() == (web ? 2u : 1u); });
        EXPECT_EQ(InetCancelDownload(id.c_str()), 0);
        EXPECT_EQ(c.calls, 1) << web;
        EXPECT_EQ(c.status, -28) << web;
        // The shut-down inside the callback has emptied the table by the time the cancel returns.
        EXPECT_EQ(dlk::net::testing::requestCount(), 0u) << web;
    }
}

}  // namespace
}  // namespace dlk::net::test
