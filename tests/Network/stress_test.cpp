// 200 concurrent downloads on one loop with random cancellations: every
// request gets exactly one completion call and nothing is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Framework/Network/net_testing.h"
#include "Framework/Network/request_table.h"
#include "Network/net_test_support.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

TEST(TwoHundredDownloads, EachEndWithExactlyOneCompletion) {
    dlk::testhost::reset();
    TestRoot root;
    Nginx nginx{root};
    const std::string content = pattern(300 * 1024, 11);
    nginx.put("slow/fw.bin", content);  // served at 200 KiB/s per connection
    EngineLoop loop;

    constexpr int kCount = 200;
    std::mt19937 rng(20261220);
    std::vector<Completion> done(kCount);
    std::vector<std::string> ids(kCount);
    std::vector<int> cancelAt(kCount, -1);  // cancel at this progress call; -1 never
    for (int i = 0; i < kCount; ++i) {
        const int roll = static_cast<int>(rng() % 4);
        if (roll == 0) cancelAt[i] = 0;                                 // at once
        if (roll == 1) cancelAt[i] = 1 + static_cast<int>(rng() % 40);  // while running
    }
    for (int i = 0; i < kCount; ++i) {
        const std::string dest = root / ("data/f" + std::to_string(i));
        const char* id = InetHttpDlFileAsync(nginx.url("/slow/fw.bin").c_str(), dest.c_str(),
                                             recordCompletion, recordProgress, &done[i]);
        ASSERT_NE(id, nullptr);
        ids[i] = id;
        if (cancelAt[i] == 0) InetCancelDownload(id);
    }
    // The others are cancelled once they have seen their number of progress calls.
    loop.runUntil([&] {
        for (int i = 0; i < kCount; ++i) {
            if (cancelAt[i] > 0 && done[i].calls == 0 &&
                static_cast<int>(done[i].progress.size()) >= cancelAt[i]) {
                InetCancelDownload(ids[i].c_str());
            }
        }
        return dlk::net::testing::requestCount() == 0;
    });

    int succeeded = 0, cancelled = 0;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(done[i].calls, 1) << i;
        EXPECT_EQ(done[i].id, ids[i]);
        if (done[i].status == 0) {
            ++succeeded;
            EXPECT_TRUE(readFile(root / ("data/f" + std::to_string(i))) == content) << i;
        } else {
            EXPECT_EQ(done[i].status, -28) << i;
            EXPECT_NE(cancelAt[i], -1) << i;
            ++cancelled;
        }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_TRUE(listDir(root.dlDir()).empty());
}

// Many fast downloads at once must not hold the loop: each turn takes a
// bounded number of bytes from libcurl (the rest waits in the sockets), so
// other handles on the loop keep their turns. Measured in bytes per turn,
// not in time: the bench reports the turn lengths.
TEST(ManyFastDownloads, LeaveTheLoopTurningWithBoundedWorkPerTurn) {
    dlk::testhost::reset();
    TestRoot root;
    Nginx nginx{root};
    const std::string content = pattern(3 * 1024 * 1024 + 5, 7);
    nginx.put("fw.bin", content);
    EngineLoop loop;
    constexpr std::uint64_t kBudget = 256 * 1024;
    dlk::net::testing::setTurnBudget(kBudget);

    constexpr int kCount = 40;
    std::vector<Completion> done(kCount);
    std::vector<std::string> ids(kCount);
    for (int i = 0; i < kCount; ++i) {
        const std::string dest = root / ("data/f" + std::to_string(i));
        const char* id = InetHttpDlFileAsync(nginx.url("/fw.bin").c_str(), dest.c_str(),
                                             recordCompletion, nullptr, &done[i]);
        ASSERT_NE(id, nullptr);
        ids[i] = id;
    }
    // Bytes received so far: the live requests' counts and the finished ones.
    auto received = [&] {
        std::uint64_t sum = 0;
        for (int i = 0; i < kCount; ++i) {
            if (done[i].calls != 0) {
                sum += done[i].size;
            } else if (InetRequest* req = requestTable().find(ids[i])) {
                sum += req->iBytesWritten;
            }
        }
        return sum;
    };
    struct Watch {
        std::function<std::uint64_t()> received;
        std::uint64_t last = 0, most = 0;
        int turns = 0, ticks = 0, ticksBeforeFirstEnd = -1;
        const std::vector<Completion>* done = nullptr;
    } watch{received};
    watch.done = &done;
    uv_prepare_t turn;
    uv_prepare_init(loop.get(), &turn);
    turn.data = &watch;
    uv_prepare_start(&turn, [](uv_prepare_t* h) {
        auto* w = static_cast<Watch*>(h->data);
        const std::uint64_t now = w->received();
        w->most = std::max(w->most, now - w->last);
        w->last = now;
        ++w->turns;
    });
    uv_timer_t tick;
    uv_timer_init(loop.get(), &tick);
    tick.data = &watch;
    uv_timer_start(
        &tick,
        [](uv_timer_t* h) {
            auto* w = static_cast<Watch*>(h->data);
            ++w->ticks;
            bool anyEnded = false;
            for (const Completion& c : *w->done) anyEnded = anyEnded || c.calls != 0;
            if (!anyEnded) w->ticksBeforeFirstEnd = w->ticks;
        },
        1, 1);

    loop.runUntilIdle();
    uv_close(reinterpret_cast<uv_handle_t*>(&turn), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
    uv_run(loop.get(), UV_RUN_NOWAIT);
    dlk::net::testing::setTurnBudget(2 * 1024 * 1024);

    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(done[i].calls, 1) << i;
        EXPECT_EQ(done[i].status, 0) << i;
        EXPECT_TRUE(readFile(root / ("data/f" + std::to_string(i))) == content) << i;
    }
    // The prepare hook of the test and the engine's turn start may fall on
    // either side of each other: one window of the test spans at most two
    // of the engine's, each at most the budget and the chunk that crosses it.
    const std::uint64_t chunk = 100 * 1024;
    EXPECT_LE(watch.most, 2 * (kBudget + chunk));
    EXPECT_GT(watch.turns, static_cast<int>(kCount * content.size() / (2 * (kBudget + chunk))));
    // A repeating timer kept firing while the downloads ran.
    EXPECT_GE(watch.ticksBeforeFirstEnd, 1);
}

}  // namespace
}  // namespace dlk::net::test
