// Adds and removes from several threads while the tick runs on the loop
// thread: every one-shot alarm either fires once or is removed, never both,
// and no callback follows a successful remove.
#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "Framework/Timer/alarm_service.h"
#include "common/uv_handle.h"
#include "dlk_timer.h"

namespace dlk::timer::test {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 20;
constexpr int kPerRound = 40;
// Ids index the arrays in Shared directly, so this is one above the highest expected id: 4 x 20 x
// 40 = 3200 adds give ids 1 to 3200, and slot 0 stays unused.
constexpr uint32_t kMaxId = kThreads * kRounds * kPerRound + 1;

struct Shared {
    // The trailing () zeroes the elements, which the fired == 0 test at the end relies on.
    std::unique_ptr<std::atomic<int>[]> fired { new std::atomic<int>[ kMaxId ]() };
    std::unique_ptr<std::atomic<bool>[]> removed { new std::atomic<bool>[ kMaxId ]() };
    std::atomic<int> lateCallbacks{0};
};

// Runs on the loop thread while workers write the flags, hence the atomics. A flag is set only
// after its remove has returned, so seeing it here means the callback came late.
void onFire(uint32_t id, int64_t, void* user) {
    auto* s = static_cast<Shared*>(user);
    if (id >= kMaxId) return;
    if (s->removed[id].load()) s->lateCallbacks.fetch_add(1);
    s->fired[id].fetch_add(1);
}

TEST(AlarmThreads, AddAndRemoveConcurrentlyWithTheTick) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    uv_loop_t loop{};
    ASSERT_EQ(uv_loop_init(&loop), 0);
    uv_async_t stop{};
    // uv_stop must run on the loop's own thread; uv_async_send is the libuv call that other
    // threads may make, so it carries the request there. Both handles are set up before the loop
    // thread starts.
    ASSERT_EQ(uv_async_init(&loop, &stop, [](uv_async_t* a) { uv_stop(a->loop); }), 0);
    ASSERT_EQ(AlarmTimerInit(&loop), 0);
    std::thread loopThread([&] { uv_run(&loop, UV_RUN_DEFAULT); });

    Shared shared;
    std::atomic<int> noneAdded{0}, noneRemoved{0}, everyAdded{0}, everyRemoved{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::pair<int, bool>> mine;  // (id, one-shot)
                for (int i = 0; i < kPerRound; ++i) {
                    // Even workers start with a one-shot and odd ones with an interval alarm, 20
                    // of each per round.
                    const bool once = (i + w) % 2 == 0;
                    int id;
                    if (once) {
                        // With -1 in the time fields the alarm is due in the current second, so
                        // the tick races the remove below.
                        id = AlarmTimerAdd(-1, -1, -1, -1, -1, -1, 0, REPEAT_MODE_NONE, &onFire,
                                           i % 3, &shared, nullptr);
                    } else {
                        id = AlarmTimerAdd(-1, -1, -1, 0, 0, 1, 0, REPEAT_MODE_EVERY_TIME, &onFire,
                                           i % 3, &shared, nullptr);
                    }
                    ASSERT_GT(id, 0);
                    (once ? noneAdded : everyAdded).fetch_add(1);
                    mine.emplace_back(id, once);
                }
                // Give the tick a chance to fire some of them.
                std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 0 : 60));
                for (auto [id, once] : mine) {
                    // Success returns the id. A one-shot that has already fired is no longer found
                    // and is left for the fired count.
                    if (AlarmTimerRemove(static_cast<uint32_t>(id)) == id) {
                        shared.removed[id].store(true);
                        (once ? noneRemoved : everyRemoved).fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    uv_async_send(&stop);
    loopThread.join();

    int noneFired = 0;
    for (uint32_t id = 1; id < kMaxId; ++id) {
        const int fired = shared.fired[id].load();
        if (fired == 0) continue;
        // Removed one-shots are skipped too, as noneRemoved already counts them.
        if (shared.removed[id].load()) continue;  // an interval alarm that fired, then removed
        EXPECT_EQ(fired, 1) << "one-shot " << id << " fired more than once";
        ++noneFired;
    }
    EXPECT_EQ(shared.lateCallbacks.load(), 0);
    EXPECT_EQ(noneFired + noneRemoved.load(), noneAdded.load());
    // Firing re-schedules an interval alarm, so each one must still be there to remove.
    EXPECT_EQ(everyRemoved.load(), everyAdded.load());
    EXPECT_TRUE(snapshotForTest().empty());

    resetForTest();
    EXPECT_EQ(uv::closeAllAndDrain(&loop), 0);
}

}  // namespace
}  // namespace dlk::timer::test
