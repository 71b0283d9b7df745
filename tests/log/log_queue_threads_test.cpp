// The queue under many producers and a taker that looks while they push:
// every record taken is whole (its text, length, level and time), each
// producer's records come in the order it made them, and none is lost or
// taken twice; long records (from the heap) are mixed in with the short
// ones (from the record pool).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dlk_log.h"
#include "log/log_queue.h"

namespace {

using dlk::log::LogItem;

constexpr int kProducers = 4;
constexpr int kRecords = 20000;  // per producer
constexpr int kLongEvery = 97;   // one record in so many is longer than a slot holds

std::string textFor(int producer, int n) {
    char head[32];
    std::snprintf(head, sizeof head, "p%d n%d ", producer, n);
    std::string text = head;
    text.append(n % kLongEvery == 0 ? dlk::log::kSlotText + 40 : 20,
                static_cast<char>('a' + producer));
    return text;
}

TEST(TheQueue, GivesEveryRecordWholeAndInEachProducersOrderWhileTheyPush) {
    dlk::log::setQueueLimit(std::size_t{256} << 20);  // nothing refused for room
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &running] {
            for (int n = 0; n < kRecords; ++n) {
                DLK_LogRawString(LOG_Info + p, textFor(p, n).c_str());
            }
            running.fetch_sub(1);
        });
    }
    std::vector<int> next(kProducers, 0);
    int wrong = 0;
    auto takeAndCheck = [&] {
        LogItem* chain = dlk::log::takeAll();
        for (LogItem* item = chain; item != nullptr; item = item->pNext) {
            int p = -1;
            int n = -1;
            if (std::sscanf(item->pText, "p%d n%d ", &p, &n) != 2 || p < 0 || p >= kProducers) {
                ++wrong;
                continue;
            }
            const std::string want = textFor(p, n);
            if (n != next[p] || item->textLen != want.size() || want != item->pText ||
                item->level != LOG_Info + p || item->bTagged != 1 || item->bPrinted != 0 ||
                item->tv.tv_sec == 0) {
                ++wrong;
            }
            next[p] = n + 1;
        }
        dlk::log::freeItems(chain, nullptr);
    };
    while (running.load() != 0) takeAndCheck();
    for (std::thread& t : producers) t.join();
    takeAndCheck();
    EXPECT_EQ(wrong, 0);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kRecords) << "producer " << p;
    EXPECT_EQ(dlk::log::queuedBytes(), 0u);
}

}  // namespace
