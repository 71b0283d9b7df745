// The engine itself: the request table, the socket and timer hooks, the
// two finishing paths and the shut-down.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Framework/Network/loggable_url.h"
#include "Framework/Network/net_testing.h"
#include "Framework/Network/request_id.h"
#include "Framework/Network/request_table.h"
#include "Network/net_test_support.h"
#include "common/uv_handle.h"
#include "support/run_until.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

// Lists the ids as iteration yields them, so a test can check the sequence as well as the
// contents.
std::vector<std::string> order(const RequestTable& table) {
    std::vector<std::string> ids;
    for (const auto& req : table) ids.push_back(req->reqId);
    return ids;
}

// The id is a random UUID's text: 36 lower-case hexadecimal digits and
// hyphens in the 8-4-4-4-12 form, version 4 and the standard variant, and
// a new one every time.
TEST(ARequestId, IsTheTextOfAFreshRandomUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = makeRequestId();
        // A wrong length ends the test here, which keeps the fixed indexes below within the
        // string.
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            // The groups fill indexes 0-7, 9-12, 14-17, 19-22 and 24-35, which leaves 8, 13, 18
            // and 23 for the hyphens: 32 digits and 4 hyphens make 36.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        // Index 14 is the first digit of the third group, where a UUID holds its version.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 opens the fourth group. The standard variant fixes its top two bits to 10, so
        // the digit runs from 8 (1000) to b (1011).
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so one repeated id would leave 999 here.
    EXPECT_EQ(seen.size(), 1000u);
}

// Random bytes are taken from the kernel for several ids at once: a child
// made by fork must not hand out the ids its parent hands out next, and
// threads never hand out the same one.
TEST(ARequestId, IsNeverHandedOutTwiceAcrossAForkOrBetweenThreads) {
    (void)makeRequestId();  // the store now holds the bytes of the next ids
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends its ids through the pipe and leaves by _exit, so it neither returns into the
    // test runner nor runs the exit handlers it inherited from the parent.
    if (pid == 0) {
        std::string ids;
        for (int i = 0; i < 40; ++i) ids += makeRequestId();
        const bool written =
            ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string childIds;
    char buf[512];
    // The loop ends when read returns 0, which needs every write end closed. That is why the
    // parent closes its own copy first; otherwise it would wait on itself for ever. A read error
    // also ends the loop, and the size check below then catches the missing bytes.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        childIds.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The ids arrive without separators, 40 times 36 or 1440 bytes, so this must hold before they
    // are cut at multiples of 36.
    ASSERT_EQ(childIds.size(), 40u * 36u);

    std::set<std::string> seen;
    for (std::size_t at = 0; at < childIds.size(); at += 36) seen.insert(childIds.substr(at, 36));
    std::vector<std::string> fromThread;
    // While both threads run, this one writes only fromThread and the main thread only seen. The
    // two are merged after the join, so no lock is needed.
    std::thread other([&] {
        for (int i = 0; i < 40; ++i) fromThread.push_back(makeRequestId());
    });
    for (int i = 0; i < 40; ++i) seen.insert(makeRequestId());
    other.join();
    for (const std::string& id : fromThread) seen.insert(id);
    // 40 ids each from the child, the parent and the second thread. An id shared by any two of
    // them would bring the count below 120. The id drawn before the fork is not counted.
    EXPECT_EQ(seen.size(), 120u);
}

TEST(ARequestTable, KeepsInsertionOrderAndFindsIdsByContent) {
    RequestTable table;
    // The ids are added out of alphabetical order, so a table that sorted them would fail the
    // comparison below.
    for (const char* id : {"c", "a", "b"}) {
        auto req = std::make_unique<InetRequest>();
        req->reqId = id;
        table.add(std::move(req));
    }
    EXPECT_EQ(order(table), (std::vector<std::string>{"c", "a", "b"}));
    // A separate string with its own storage: a lookup that compared addresses instead of text
    // would not find it.
    const std::string copy = "a";
    ASSERT_NE(table.find(copy), nullptr);
    EXPECT_EQ(table.find(copy)->reqId, "a");
    // Removing an unknown id gives null and leaves the other entries alone.
    EXPECT_EQ(table.remove("zzz"), nullptr);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_NE(table.remove("a"), nullptr);
    EXPECT_EQ(table.find("a"), nullptr);
    // Taking an entry from the middle must not reorder its neighbours.
    EXPECT_EQ(order(table), (std::vector<std::string>{"c", "b"}));
    table.remove("c");
    table.remove("b");
    EXPECT_TRUE(table.empty());
}

TEST(ALoggableUrl, HidesOnlyThePassword) {
    // Only a password in front of the host is masked. In the second case the port's colon and the
    // @ in the query stay as they are; in the fourth, @x:y belongs to the path. A user without a
    // password is unchanged, and a URL without a scheme is still masked.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/p", "http://h/p"},
        {"http://u:pw@h:80/p?q=a@b", "http://u:***@h:80/p?q=a@b"},
        {"https://u@h/p", "https://u@h/p"},
        {"http://h/p@x:y", "http://h/p@x:y"},
        {"u:pw@h", "u:***@h"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(loggableUrl(in.c_str()), out) << in;
}

// Gives each test a running engine on its own loop, with two servers and a log capture. Members
// are built in the order declared, before the constructor body runs, and destroyed in reverse:
// root must stay ahead of nginx, which is built from it, and the loop goes first.
class TheEngine : public ::testing::Test {
protected:
    TheEngine() { dlk::testhost::reset(); }
    TestRoot root;
    Nginx nginx{root};
    FaultServer faults;
    LogCapture logs;
    EngineLoop loop;
};

// Stands in for libuv's poll initialisation and fails without touching the handle, so the engine
// has to cope with a handle that was never initialised.
int failingPollInit(uv_loop_t*, uv_poll_t*, uv_os_sock_t) { return UV_ENOMEM; }

TEST_F(TheEngine, FailsATransferWhoseSocketCannotBeWatched) {
    // Set before any transfer starts, so that the first socket of each one already meets the
    // failure.
    dlk::net::testing::setPollInit(failingPollInit);
    nginx.put("fw.bin", "x");
    // One request of each kind, because downloads and web service calls finish on different paths.
    // Both must report the same status, once.
    Completion dl, web;
    ASSERT_NE(InetHttpDlFileAsync(nginx.url("/fw.bin").c_str(), (root / "data/fw.bin").c_str(),
                                  recordCompletion, nullptr, &dl),
              nullptr);
    ASSERT_NE(
        InetHttpWebServicePostAsync(nginx.url("/fw.bin").c_str(), nullptr, recordCompletion, &web),
        nullptr);
    loop.runUntilIdle();
    EXPECT_EQ(dl.calls, 1);
    EXPECT_EQ(dl.status, -7);
    EXPECT_EQ(web.calls, 1);
    EXPECT_EQ(web.status, -7);
    // A lower bound: one error for each transfer, with room for a transfer that tries more than
    // one socket.
    EXPECT_GE(logs.count(LOG_Error, "uv_poll_init_socket Error"), 2);
}

TEST_F(TheEngine, KeepsTheDeadlinesOfQuietTransfersWhileOthersAreBusy) {
    // A silent transfer lives on libcurl's timer alone; a busy one beside it
    // must not make the engine forget that timer.
    nginx.put("big.bin", pattern(8 * 1024 * 1024));
    Completion quiet, busy;
    const char* quietId =
        InetHttpDlFileAsync(faults.url("/stall?n=10").c_str(), (root / "data/q.bin").c_str(),
                            recordCompletion, nullptr, &quiet);
    ASSERT_NE(quietId, nullptr);
    // The text is copied while the request is known to exist, so the later cancel does not depend
    // on memory the engine may have released.
    const std::string quietCopy = quietId;
    // The silent transfer must have reached the server, with its timer in use, before the busy one
    // starts to produce socket events.
    loop.runUntil([&] { return faults.requests().size() == 1; });
    ASSERT_NE(InetHttpDlFileAsync(nginx.url("/big.bin").c_str(), (root / "data/b.bin").c_str(),
                                  recordCompletion, nullptr, &busy),
              nullptr);
    loop.runUntil([&] { return busy.calls == 1; });
    EXPECT_EQ(busy.status, 0);
    InetCancelDownload(quietCopy.c_str());
    loop.runUntilIdle();  // the quiet transfer can only end on its timer
    // With its timer forgotten, nothing would wake the cancelled transfer and this count would
    // stay at 0.
    EXPECT_EQ(quiet.calls, 1);
}

TEST_F(TheEngine, FinishesEveryRequestOnceAtShutDown) {
    Completion dl, web;
    const char* id =
        InetHttpDlFileAsync(faults.url("/stall?n=3000").c_str(), (root / "data/part.bin").c_str(),
                            recordCompletion, nullptr, &dl);
    ASSERT_NE(id, nullptr);
    const std::string idCopy = id;
    ASSERT_NE(
        InetHttpWebServicePostAsync(faults.url("/never").c_str(), nullptr, recordCompletion, &web),
        nullptr);
    // Stops at a known point: the download's size stands at 3000 and both requests have reached
    // the server. The request is looked up afresh on each pass, and null is allowed for, rather
    // than keeping a pointer across turns of the loop.
    loop.runUntil([&] {
        InetRequest* req = requestTable().find(idCopy);
        return req != nullptr && req->iSize == 3000 && faults.requests().size() == 2;
    });
    // The loop is not run between this call and the checks below, so both completion calls and the
    // clean-up must have happened by the time it returns.
    InetUnInit();
    EXPECT_EQ(dl.calls, 1);
    EXPECT_EQ(dl.status, -28);
    EXPECT_EQ(dl.size, 3000u);
    EXPECT_EQ(web.calls, 1);
    EXPECT_EQ(web.status, -28);
    EXPECT_EQ(dlk::net::testing::requestCount(), 0u);
    // The shut-down has removed what had arrived before it returned.
    EXPECT_FALSE(fileExists(root / "data/part.bin"));
    // Listing the whole directory also catches a partial file left under some other name.
    EXPECT_TRUE(listDir(root / "data").empty());
    EXPECT_TRUE(listDir(root.dlDir()).empty());
    // Stopped means stopped: new requests are refused, a second stop is harmless.
    Completion late;
    // A refusal shows as a null id. It must leave no file behind and must not make a completion
    // call either, which the last check of late.calls confirms.
    EXPECT_EQ(InetHttpDlFileAsync(faults.url("/stall").c_str(), (root / "data/l.bin").c_str(),
                                  recordCompletion, nullptr, &late),
              nullptr);
    EXPECT_EQ(
        InetHttpWebServicePostAsync(faults.url("/never").c_str(), nullptr, recordCompletion, &late),
        nullptr);
    EXPECT_FALSE(fileExists(root / "data/l.bin"));
    InetUnInit();
    EXPECT_EQ(late.calls, 0);
}

// PrintTo makes GoogleTest show the case by its name instead of dumping the object's bytes.
struct InsideProgressCase {
    const char* name;
    friend void PrintTo(const InsideProgressCase& c, std::ostream* os) { *os << c.name; }
    bool viaCancel;  // InetUnInit from the -28 call of a cancel made in the progress call
};

// TheEngine already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AShutDownFromInsideLibcurl : public TheEngine,
                                   public ::testing::WithParamInterface<InsideProgressCase> {};

TEST_P(AShutDownFromInsideLibcurl, WaitsForLibcurlToReturnAndThenFinishesEveryRequestOnce) {
    // Progress calls run inside libcurl, whose handles may not be removed or
    // released from there; the shut-down happens as soon as libcurl returns.
    static bool s_viaCancel = false;
    static bool s_done = false;
    // The statics outlive one run of the test and are shared by both cases, so each run has to set
    // them again. The callbacks read them because captureless lambdas cannot see the test's
    // locals.
    s_viaCancel = GetParam().viaCancel;
    s_done = false;
    Completion mine, other;
    mine.onComplete = [](Completion&) {
        if (s_viaCancel) InetUnInit();
    };
    auto onProgress = [](const char*, const char* pReqId, uint8_t, void*) {
        if (s_done) return;
        // Set before the call below, so a further progress call cannot cancel or stop a second
        // time.
        s_done = true;
        if (s_viaCancel) {
            InetCancelDownload(pReqId);
        } else {
            InetUnInit();
        }
    };
    // This request is already waiting at the server when the other one's progress call stops the
    // engine, so the shut-down must also finish a transfer that had no part in the call.
    ASSERT_NE(InetHttpDlFileAsync(faults.url("/stall?n=0").c_str(), (root / "data/o.bin").c_str(),
                                  recordCompletion, nullptr, &other),
              nullptr);
    loop.runUntil([&] { return faults.requests().size() == 1; });
    ASSERT_NE(InetHttpDlFileAsync(faults.url("/stall?n=100").c_str(), (root / "data/m.bin").c_str(),
                                  recordCompletion, onProgress, &mine),
              nullptr);
    // The loop has to turn here, because a stop asked for inside libcurl is only carried out after
    // libcurl has returned.
    loop.runUntil([&] { return mine.calls == 1 && other.calls == 1; });
    EXPECT_EQ(mine.status, -28);
    EXPECT_EQ(other.status, -28);
    loop.runUntilIdle();  // a download already in its final sync ends by itself
    // Stopped: new requests are refused, and the engine can be started again.
    Completion late;
    EXPECT_EQ(
        InetHttpWebServicePostAsync(faults.url("/echo").c_str(), nullptr, recordCompletion, &late),
        nullptr);
    // The same loop is used again, so the stop must have left it fit for a new start.
    ASSERT_EQ(dlk::net::testing::startOnLoop(loop.get()), 0);
    ASSERT_NE(
        InetHttpWebServicePostAsync(faults.url("/echo").c_str(), nullptr, recordCompletion, &late),
        nullptr);
    loop.runUntilIdle();
    EXPECT_EQ(late.status, 0);
    // Checked again after the restart: the new engine must not finish the old requests a second
    // time.
    EXPECT_EQ(mine.calls, 1);
    EXPECT_EQ(other.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, AShutDownFromInsideLibcurl,
                         ::testing::Values(InsideProgressCase{"FromAProgressCall", false},
                                           InsideProgressCase{"FromACancelsCompletionCall", true}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

// The two flags choose where the new requests are started from and whether they are left to run.
struct StartedInsideCase {
    const char* name;
    friend void PrintTo(const StartedInsideCase& c, std::ostream* os) { *os << c.name; }
    bool viaCancel;     // from the -28 call of a cancel made in the progress call
    bool cancelAtOnce;  // the new requests are cancelled right after the start
};

class ARequestStartedFromInsideLibcurl : public TheEngine,
                                         public ::testing::WithParamInterface<StartedInsideCase> {};

TEST_P(ARequestStartedFromInsideLibcurl, RunsOnceLibcurlHasReturned) {
    // A retry made from the completion call of a cancel in a progress call
    // is the common case: libcurl takes no new transfer from inside itself.
    static const StartedInsideCase* s_case = nullptr;
    static std::string s_url;
    static Completion* s_dl = nullptr;
    static Completion* s_web = nullptr;
    static bool s_started = false;
    static bool s_refused = false;
    // Each run points the statics at its own parameter and its own local completions; values left
    // from an earlier case would refer to objects that are gone.
    s_case = &GetParam();
    nginx.put("fw.bin", "retried");
    s_url = nginx.url("/fw.bin");
    Completion first, dl, web;
    s_dl = &dl;
    s_web = &web;
    s_started = false;
    s_refused = false;
    // Starts one request of each kind. It captures nothing, so it converts to a plain function
    // pointer that the other captureless lambdas can reach through a static.
    auto startBoth = [] {
        const char* a =
            InetHttpDlFileAsync(s_url.c_str(), nullptr, recordCompletion, nullptr, s_dl);
        const char* b =
            InetHttpWebServicePostAsync(s_url.c_str(), nullptr, recordCompletion, s_web);
        s_refused = a == nullptr || b == nullptr;
        // The ids are used only when both starts succeeded, since building a std::string from a
        // null pointer is undefined. Both are copied before the first cancel is made.
        if (!s_refused && s_case->cancelAtOnce) {
            const std::string idA = a, idB = b;
            InetCancelDownload(idA.c_str());
            InetCancelDownload(idB.c_str());
        }
    };
    static void (*s_startBoth)() = nullptr;
    s_startBoth = startBoth;
    first.onComplete = [](Completion&) {
        // With viaCancel set, the progress call cancels the first download, its completion call
        // lands here, and the retry starts while libcurl is still further up the stack. In the
        // other cases the first download's completion must start nothing.
        if (s_case->viaCancel && !s_started) {
            s_started = true;
            s_startBoth();
        }
    };
    auto onProgress = [](const char*, const char* pReqId, uint8_t, void*) {
        if (s_started) return;
        if (s_case->viaCancel) {
            InetCancelDownload(pReqId);
        } else {
            s_started = true;
            s_startBoth();
        }
    };
    const char* firstId =
        InetHttpDlFileAsync(faults.url("/stall?n=100").c_str(), (root / "data/first.bin").c_str(),
                            recordCompletion, onProgress, &first);
    ASSERT_NE(firstId, nullptr);
    const std::string firstCopy = firstId;
    loop.runUntil([&] { return s_started; });
    // Both starts must hand out an id at once, even though libcurl cannot take the transfers yet.
    EXPECT_FALSE(s_refused);
    // In the viaCancel case this is a second cancel of the same id, and it must do no harm.
    InetCancelDownload(firstCopy.c_str());  // the stalled first transfer is done with
    loop.runUntil([&] { return dl.calls == 1 && web.calls == 1; });
    loop.runUntilIdle();
    const int expected = s_case->cancelAtOnce ? -28 : 0;
    EXPECT_EQ(dl.status, expected);
    EXPECT_EQ(web.status, expected);
    if (!s_case->cancelAtOnce) {
        // The download was started with a null target path, and the file appears directly under
        // the root with the name from the URL.
        EXPECT_EQ(readFile(root / "fw.bin"), "retried");
        EXPECT_EQ(web.data, "retried");
    }
    // Counted again once the loop is idle, to catch a second completion call that came after the
    // wait above.
    EXPECT_EQ(dl.calls, 1);
    EXPECT_EQ(web.calls, 1);
    // Shows that the new transfers were held back until libcurl returned, not offered to it from
    // inside and rejected.
    EXPECT_EQ(logs.count(LOG_Error, "Add Handle Error"), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, ARequestStartedFromInsideLibcurl,
                         ::testing::Values(StartedInsideCase{"FromAProgressCall", false, false},
                                           StartedInsideCase{"FromACancelsCompletionCall", true,
                                                             false},
                                           StartedInsideCase{"AndCancelledAtOnce", false, true}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(TheEngine, RefusesAStartFromACompletionCallOfItsShutDown) {
    // Starts at 1, which is neither success (0) nor the expected refusal (-1), so the check below
    // also proves that the completion call ran.
    static int s_restart = 1;
    Completion c;
    c.onComplete = [](Completion&) { s_restart = InetInit(); };
    ASSERT_NE(
        InetHttpWebServicePostAsync(faults.url("/never").c_str(), nullptr, recordCompletion, &c),
        nullptr);
    loop.runUntil([&] { return faults.requests().size() == 1; });
    InetUnInit();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(s_restart, -1);
    EXPECT_EQ(logs.count(LOG_Error, "The transfer engine is still stopping"), 1);
    // Once stopped it starts again and works.
    ASSERT_EQ(dlk::net::testing::startOnLoop(loop.get()), 0);
    Completion later;
    ASSERT_NE(
        InetHttpWebServicePostAsync(faults.url("/echo").c_str(), nullptr, recordCompletion, &later),
        nullptr);
    loop.runUntilIdle();
    EXPECT_EQ(later.status, 0);
    // The echoed method shows that a web service call with a null second argument goes out as a
    // GET.
    EXPECT_EQ(later.data, "GET\n");
}

TEST_F(TheEngine, IgnoresASecondStart) {
    // The fixture has already started the engine, so both ways of starting must report success and
    // leave the running engine as it is. The download that follows shows it still works on the
    // fixture's loop.
    EXPECT_EQ(dlk::net::testing::startOnLoop(loop.get()), 0);
    EXPECT_EQ(InetInit(), 0);
    nginx.put("fw.bin", "x");
    Completion c;
    ASSERT_NE(InetHttpDlFileAsync(nginx.url("/fw.bin").c_str(), (root / "data/fw.bin").c_str(),
                                  recordCompletion, nullptr, &c),
              nullptr);
    loop.runUntilIdle();
    EXPECT_EQ(c.status, 0);
}

// Does without the fixture, which would already have the engine running on a loop of its own; here
// InetInit has to choose the loop itself.
TEST(InetInit, RunsOnTheDefaultLoopWithoutABusRuntime) {
    dlk::testhost::reset();
    TestRoot root;
    Nginx nginx{root};
    LogCapture logs;
    nginx.put("fw.bin", "default loop");
    ASSERT_EQ(InetInit(), 0);
    EXPECT_EQ(logs.count(LOG_Warn, "No bus runtime"), 1);
    Completion c;
    ASSERT_NE(InetHttpDlFileAsync(nginx.url("/fw.bin").c_str(), (root / "data/fw.bin").c_str(),
                                  recordCompletion, nullptr, &c),
              nullptr);
    // Waits for the completion call and for the request to leave the table, so that nothing is
    // still in progress when the engine is stopped.
    dlk::test::runLoopUntil(uv_default_loop(), "the download's end on the default loop",
                            [&] { return c.calls != 0 && dlk::net::testing::requestCount() == 0; });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(readFile(root / "data/fw.bin"), "default loop");
    InetUnInit();
    // The default loop belongs to the whole process, so it is drained after the stop, leaving no
    // open handles for whatever uses it next.
    EXPECT_EQ(dlk::uv::closeAllAndDrain(uv_default_loop()), 0);
}

}  // namespace
}  // namespace dlk::net::test
