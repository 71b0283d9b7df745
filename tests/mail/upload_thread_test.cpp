// Overlapping HttpPostLogFile calls from several threads: each call's form
// carries its own content, and no archive is posted twice or lost.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/upload_fixture.h"
#include "mail/upload_server.h"

namespace {

using dlk::test::LogUpload;
using dlk::test::UploadServer;

TEST_F(LogUpload, OverlappingCallsAreServedOneAfterTheOther) {
    UploadServer server(dir_);
    ASSERT_GT(server.port(), 0);
    dlk::testhost::setServerAddr(4, server.url());
    packScript("tmp-archive", nullptr);

    constexpr int kThreads = 4;
    // The starting value -100 is no success code, so a slot that its thread never filled fails the
    // check for 0 below.
    std::vector<int> results(kThreads, -100);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while threads start. Each
        // thread writes only its own element and the vector keeps its size, so the results need no
        // lock.
        threads.emplace_back([i, &results] {
            std::string content = "{\"caller\":" + std::to_string(i) + "}";
            results[i] = HttpPostLogFile(content.c_str());
        });
    }
    for (auto& t : threads) t.join();

    for (int r : results) EXPECT_EQ(r, 0);
    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), static_cast<std::size_t>(kThreads));
    std::set<std::string> contents;
    for (const auto& u : uploads) {
        EXPECT_EQ(u.field("file"), "tmp-archive");
        contents.insert(u.field("content"));
    }
    // The upload count alone would miss a mix-up: contents 0, 1, 1, 3 are four uploads but only
    // three distinct texts.
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
