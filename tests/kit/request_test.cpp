// dlk::Request handles of <dlk.hpp> against real servers on loopback (the
// Python fault server, nginx): completion and progress through any
// callable, cancel() that reports, and destruction - also inside the
// handle's own callbacks - that cancels without a callback after it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Framework/Network/request_table.h"
#include "Network/net_test_support.h"
#include "dlk.hpp"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

// What the callbacks of one request left behind. It keeps strings of its own, so it can be read
// after the callback has returned, and counts the calls so that a second completion shows.
struct Outcome {
    int calls = 0;
    std::error_code error;
    std::string data, path, id;
    std::uint64_t bytes = 0;
    std::vector<unsigned> progress;
};

// Gives each test its own servers and event loop. The callbacks made here hold a reference to the
// caller's outcome, which must therefore outlive the request.
class ARequestHandle : public ::testing::Test {
protected:
    ARequestHandle() { dlk::testhost::reset(); }

    dlk::Request download(const std::string& url, const std::string& name, Outcome& o) {
        return dlk::Transfers::download(
            url, root / name,
            [&o](const dlk::TransferResult& r) {
                ++o.calls;
                o.error = r.error;
                o.bytes = r.bytes;
                o.path = std::string(r.path);
                o.id = std::string(r.id);
            },
            [&o](unsigned percent) { o.progress.push_back(percent); });
    }

    // Must stay ahead of the web server, which is constructed from it. Members are destroyed in
    // reverse, so the loop goes first and this directory last.
    TestRoot root;
    FaultServer faults;
    Nginx nginx{root};
    EngineLoop loop;
};

TEST_F(ARequestHandle, DeliversADownloadWithItsProgress) {
    nginx.put("fw.bin", std::string(300000, 'f'));
    Outcome o;
    dlk::Request r = download(nginx.url("/fw.bin"), "fw.bin", o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.id().size(), 36u);
    loop.runUntilIdle();
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(o.bytes, 300000u);
    EXPECT_EQ(o.path, root / "fw.bin");
    EXPECT_EQ(o.id, std::string(r.id()));
    EXPECT_TRUE(r.finished());
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.back(), 100u);
    EXPECT_EQ(readFile(root / "fw.bin"), std::string(300000, 'f'));
}

TEST_F(ARequestHandle, ReportsAnExplicitCancelAsATimeOut) {
    Outcome o;
    dlk::Request r = download(faults.url("/stall?n=20000"), "part.bin", o);
    // Waits until the table shows all 20000 bytes as well as some progress. Cancelling earlier
    // would make the byte count checked below depend on timing.
    loop.runUntil([&] {
        return !o.progress.empty() && requestTable().find(r.id().data()) &&
               requestTable().find(r.id().data())->iSize == 20000;
    });
    // The completion runs inside cancel() itself: the count is already 1 before the loop turns
    // again.
    r.cancel();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, dlk::TransferError::TimedOut);
    EXPECT_EQ(o.bytes, 20000u);
    r.cancel();  // finished: nothing more
    loop.runUntilIdle();
    EXPECT_EQ(o.calls, 1);
}

// When a handle goes - destroyed, reset, or replaced - its request ends and
// none of its callbacks runs any more.
TEST_F(ARequestHandle, CancelsSilentlyWhenDestroyedAnywhere) {
    enum class Where { Outside, InItsProgress, ByMoveAssignment };
    for (Where where : {Where::Outside, Where::InItsProgress, Where::ByMoveAssignment}) {
        SCOPED_TRACE(static_cast<int>(where));
        Outcome o;
        int progressAfter = 0;
        // Held by pointer so that the test can end the handle at a chosen moment. reset() clears
        // the pointer before it deletes the object, so even a callback made during destruction
        // finds null and is counted as late.
        auto r = std::make_unique<dlk::Request>();
        *r = dlk::Transfers::download(
            faults.url("/trickle?n=5000"), root / "trickle.bin",
            [&o](const dlk::TransferResult&) { ++o.calls; },
            [&](unsigned percent) {
                if (r == nullptr) {
                    ++progressAfter;
                    return;
                }
                o.progress.push_back(percent);
                // Destroys the handle whose callback is running, so this has to be the last
                // statement: nothing captured may be touched after it.
                if (where == Where::InItsProgress) r.reset();
            });
        ASSERT_TRUE(*r);
        loop.runUntil([&] { return !o.progress.empty(); });
        if (where == Where::Outside) r.reset();
        if (where == Where::ByMoveAssignment) {
            *r = dlk::Request();
            EXPECT_FALSE(*r);
            r.reset();
        }
        // Gives a late callback its chance to run before the counts are checked.
        loop.runUntilIdle();
        EXPECT_EQ(o.calls, 0);
        EXPECT_EQ(progressAfter, 0);
        EXPECT_EQ(requestTable().size(), 0u);
    }
}

TEST_F(ARequestHandle, CanBeDroppedAndRestartedInsideItsOwnCompletion) {
    // A retry from the completion call: the old handle is replaced while its
    // callback runs.
    nginx.put("ok.bin", "payload");
    int attempts = 0;
    std::optional<std::error_code> last;
    dlk::Request r;
    // A named std::function, because the completion has to call it again. Attempt 1 meets the
    // dropped connection and fails, attempt 2 fetches the good file; the bound of 3 stops a server
    // that keeps failing.
    std::function<void()> attempt = [&] {
        ++attempts;
        const std::string url = attempts == 1 ? faults.url("/drop?n=100") : nginx.url("/ok.bin");
        r = dlk::Transfers::download(url, root / "retry.bin", [&](const dlk::TransferResult& res) {
            // Stored before the retry, since the retry replaces the handle whose callback is
            // running and nothing may follow it.
            last = res.error;
            if (res.error && attempts < 3) attempt();
        });
    };
    attempt();
    loop.runUntil([&] { return last.has_value() && !*last; });
    loop.runUntilIdle();
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(readFile(root / "retry.bin"), "payload");
}

TEST_F(ARequestHandle, PostsToAWebServiceAndRefusesWhatTheEngineRefuses) {
    std::string reply;
    // Starts as an error, so that the check for success also proves that the completion ran.
    std::error_code err = dlk::TransferError::Refused;
    dlk::Request r =
        dlk::Transfers::post(faults.url("/echo"), "a=1&b=2", [&](const dlk::TransferResult& res) {
            err = res.error;
            reply = std::string(res.data);
        });
    loop.runUntilIdle();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(reply, "POST\na=1&b=2");

    // With an error code argument a refusal is returned along with an empty handle; without one,
    // as in the last call, it is thrown.
    std::error_code ec;
    dlk::Request none = dlk::Transfers::post(
        "", "", [](const dlk::TransferResult&) {}, ec);
    EXPECT_FALSE(none);
    EXPECT_EQ(ec, dlk::TransferError::Refused);
    // The explicit length of 11 keeps the zero byte inside the address: nine characters, the zero
    // and the y. Built from the literal alone, the view would end after nine.
    EXPECT_THROW(dlk::Transfers::download(std::string_view("http://x/\0y", 11), "", [](auto&) {}),
                 std::system_error);
}

}  // namespace
}  // namespace dlk::net::test
