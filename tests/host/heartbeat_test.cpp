#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "dlk_host.h"

namespace {

// Events the daemon reported, in order. The wait's limit only guards against
// a hang; no assertion depends on how long anything took.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<int, int>> seen;

    std::pair<int, int> next() {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return !seen.empty(); })) {
            return {-1, -1};
        }
        auto e = seen.front();
        seen.pop_front();
        return e;
    }
};

Events g_events;
int g_chainFrom = -1;  // on connect of this module the callback marks module 9 seen

void onHeartbeat(int modId, int status) {
    if (status == 0 && modId == g_chainFrom) {
        // Allowed: the callback runs without the daemon's lock.
        HeartDaemonUpgrade(9);
    }
    std::lock_guard guard(g_events.lock);
    g_events.seen.emplace_back(modId, status);
    g_events.changed.notify_all();
}

TEST(HostHeartbeat, ReportsConnectsAndDisconnects) {
    EXPECT_EQ(HeartDaemonUpgrade(3), -1);  // not started yet
    EXPECT_EQ(HeartDaemonInit(0, 0, onHeartbeat), -1);
    EXPECT_EQ(HeartDaemonInit(0, 200, nullptr), -1);
    ASSERT_EQ(HeartDaemonInit(0, 200, onHeartbeat), 0);
    EXPECT_EQ(HeartDaemonInit(0, 200, onHeartbeat), 0);  // once: no second thread

    ASSERT_EQ(HeartDaemonUpgrade(3), 0);
    EXPECT_EQ(g_events.next(), std::make_pair(3, 0));
    EXPECT_EQ(g_events.next(), std::make_pair(3, 1));  // nothing more from module 3
    ASSERT_EQ(HeartDaemonUpgrade(3), 0);
    EXPECT_EQ(g_events.next(), std::make_pair(3, 0));  // seen again after a disconnect
    EXPECT_EQ(g_events.next(), std::make_pair(3, 1));

    EXPECT_EQ(HeartDaemonUpgrade(24), -1);
    EXPECT_EQ(HeartDaemonUpgrade(-1), -1);
}

TEST(HostHeartbeat, LetsTheCallbackMarkModulesSeen) {
    g_chainFrom = 4;
    ASSERT_EQ(HeartDaemonInit(0, 200, onHeartbeat), 0);
    ASSERT_EQ(HeartDaemonUpgrade(4), 0);
    EXPECT_EQ(g_events.next(), std::make_pair(4, 0));
    EXPECT_EQ(g_events.next(), std::make_pair(9, 0));
}

TEST(HostHeartbeat, KeepsAModuleConnectedWhileItIsSeen) {
    // Module 5 is refreshed on every event of module 6 (connect and
    // disconnect of 6 are the clock): it must never be reported lost while
    // 6 comes and goes, as long as it is refreshed more often than the timeout.
    ASSERT_EQ(HeartDaemonInit(0, 100000, onHeartbeat), 0);
    ASSERT_EQ(HeartDaemonUpgrade(5), 0);
    ASSERT_EQ(HeartDaemonUpgrade(6), 0);
    auto a = g_events.next();
    auto b = g_events.next();
    EXPECT_EQ(std::min(a, b), std::make_pair(5, 0));
    EXPECT_EQ(std::max(a, b), std::make_pair(6, 0));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(HeartDaemonUpgrade(5), 0);
    std::lock_guard guard(g_events.lock);
    EXPECT_TRUE(g_events.seen.empty());  // repeated sightings report nothing new
}

}  // namespace
