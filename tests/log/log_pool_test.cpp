// The record pool: short records come from reused slots, a slot is never
// handed to two holders at once however many threads take and give back,
// and the slots a process touches stay within what its largest burst held
// plus the slots that cool after use. Each case runs in its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dlk_log.h"
#include "log/log_pool.h"
#include "log/log_queue.h"
#include "tests/log/log_test_util.h"

namespace {

namespace pool = dlk::log::pool;
using dlk::log::LogItem;

// Which records come from a slot, and what each counts toward the limit.
TEST(TheRecordPool, HoldsTheShortRecordsAndCountsEachAsItsSlot) {
    struct Row {
        std::size_t textLen;
        bool inSlot;
    };
    for (Row row : {Row{0, true}, Row{1, true}, Row{100, true}, Row{dlk::log::kSlotText, true},
                    Row{dlk::log::kSlotText + 1, false}, Row{4096, false}}) {
        SCOPED_TRACE(row.textLen);
        const std::size_t before = dlk::log::queuedBytes();
        ASSERT_TRUE(dlk::log::admitText(row.textLen));
        LogItem* item = dlk::log::allocItem(row.textLen);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(pool::owns(item), row.inSlot);
        EXPECT_EQ(item->claimed, dlk::log::recordBytes(row.textLen));
        EXPECT_GE(item->claimed, sizeof(LogItem) + row.textLen + 1);
        if (row.inSlot) {
            EXPECT_EQ(item->claimed, dlk::log::kSlotBytes);
        }
        std::memset(item->pText, 'x', row.textLen + 1);  // the whole text and its NUL fit
        EXPECT_EQ(dlk::log::queuedBytes(), before + item->claimed);
        dlk::log::freeItem(item);
        EXPECT_EQ(dlk::log::queuedBytes(), before);
    }
}

// Bursts of the same size, each written and freed before the next: once
// the given-back slots have cooled, the bursts reuse them and touch no new
// memory; what was touched stays within a burst plus the cooling slots.
TEST(TheRecordPool, ReusesGivenBackSlotsBeforeTouchingNewOnes) {
    constexpr int kBurst = 300;
    auto burst = [] {
        std::vector<LogItem*> items;
        for (int i = 0; i < kBurst; ++i) {
            ASSERT_TRUE(dlk::log::admitText(40));
            items.push_back(dlk::log::allocItem(40));
            ASSERT_TRUE(pool::owns(items.back()));
        }
        for (LogItem* item : items) dlk::log::freeItem(item);
    };
    for (int i = 0; i < 10; ++i) burst();
    const std::uint32_t touched = pool::testing::slotsTouched();
    for (int i = 0; i < 20; ++i) burst();
    EXPECT_EQ(pool::testing::slotsTouched(), touched);
    EXPECT_LE(touched, static_cast<std::uint32_t>(kBurst) + pool::kCoolSlots + 1);
}

// The output thread's way: a batch given back in one step. A slot comes
// back into use only after kCoolSlots others were given back after it,
// oldest first, and none is lost or handed out twice.
TEST(TheRecordPool, HandsAGivenBackSlotOutAgainOnceItHasCooled) {
    const std::uint32_t n = pool::kCoolSlots + 64;
    std::vector<LogItem*> first;
    for (std::uint32_t i = 0; i < n; ++i) first.push_back(pool::take());
    ASSERT_EQ(std::set<LogItem*>(first.begin(), first.end()).size(), n);
    ASSERT_EQ(std::count(first.begin(), first.end(), nullptr), 0);
    {
        pool::GiveBack back;
        for (LogItem* slot : first) back.add(slot);
    }
    std::set<LogItem*> again;
    for (int i = 0; i < 64; ++i) again.insert(pool::take());
    EXPECT_EQ(again, std::set<LogItem*>(first.begin(), first.begin() + 64));
    const std::uint32_t touched = pool::testing::slotsTouched();
    EXPECT_EQ(touched, n);  // no fresh slot was needed
    pool::GiveBack back;
    for (LogItem* slot : again) back.add(slot);
}

// Threads take slots, mark them as theirs, look again after others had a
// go, and give them back in batches of varying size: a slot handed out
// twice (a lost race on the free stack) shows as another thread's mark.
TEST(TheRecordPool, NeverHandsOneSlotToTwoHoldersAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<long> clashes{0};
    std::atomic<long> empty{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &clashes, &empty] {
            std::vector<LogItem*> held;
            for (int round = 0; round < kRounds; ++round) {
                LogItem* slot = pool::take();
                if (slot == nullptr) {
                    empty.fetch_add(1);
                } else {
                    slot->level = t;
                    slot->textLen = static_cast<std::size_t>(round);
                    held.push_back(slot);
                }
                if (held.size() > static_cast<std::size_t>(round % 7)) {
                    std::this_thread::yield();
                    pool::GiveBack back;
                    for (LogItem* h : held) {
                        if (h->level != t) clashes.fetch_add(1);
                        back.add(h);
                    }
                    held.clear();
                }
            }
            pool::GiveBack back;
            for (LogItem* h : held) back.add(h);
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(empty.load(), 0);  // 8 threads hold at most 8 x 7 slots
    EXPECT_LE(pool::testing::slotsTouched(), kThreads * 7 + pool::kCoolSlots);
}

}  // namespace
