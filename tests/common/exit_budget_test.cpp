// The exit budget: one deadline for the process, fixed by the first caller.
#include "common/exit_budget.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace budget = dlk::exit_budget;

TEST(TheExitBudget, IsFixedByTheFirstCallAndTheSameForEveryThread) {
    const auto before = Clock::now();
    const auto first = budget::deadline();
    const auto after = Clock::now();
    // The first call reads the clock somewhere between before and after, so the deadline must lie
    // within those two times plus the budget. This holds only if nothing in the process asked for
    // the deadline earlier.
    EXPECT_GE(first, before + budget::kBudget);
    EXPECT_LE(first, after + budget::kBudget);

    // Sized up front, so each thread writes its own element without a lock and no reference moves.
    std::vector<Clock::time_point> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = budget::deadline(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, first);
    EXPECT_LE(budget::remaining(), budget::kBudget);
}

TEST(TheExitBudget, IsTakenOnceWhenManyThreadsAskFirstTogether) {
    std::vector<Clock::time_point> seen(16);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = budget::deadline(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<Clock::time_point>(seen.begin(), seen.end()).size(), 1u);
}

// Sleeps through what is left of the real budget. The deadline stays spent for the rest of the
// process, so a test that needs time left must run before this one.
TEST(TheExitBudget, LeavesNothingOnceTheDeadlineHasPassed) {
    const auto end = budget::deadline();
    EXPECT_GT(budget::remaining().count(), 0);
    std::this_thread::sleep_until(end + std::chrono::milliseconds(1));
    EXPECT_EQ(budget::remaining().count(), 0);
    EXPECT_EQ(budget::deadline(), end);  // it does not start again
}

}  // namespace
