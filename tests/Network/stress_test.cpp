// 200 concurrent downloads on one loop with random cancellations: every
// request gets exactly one completion call and nothing is left behind.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "Framework/Network/net_testing.h"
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

}  // namespace
}  // namespace dlk::net::test
