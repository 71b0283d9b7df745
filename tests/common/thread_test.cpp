// The library's threads: named, small stacks and the default scheduling
// policy, also when the thread that starts them runs under a real-time one.
#include "common/thread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dlk.h"
#include "libuvEngine/bus_fixture.h"
#include "log/log_state.h"
#include "support/test_host.h"

namespace dlk::testing {
namespace {

struct Seen {
    std::string name;
    int policy = -1;
    std::size_t stack = 0;
};

Seen describeSelf() {
    Seen s;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s.name = name;
    s.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &s.stack);
        pthread_attr_destroy(&attr);
    }
    return s;
}

// Both ways of starting a thread, seen from inside the thread.
std::vector<Seen> startBothKinds() {
    std::vector<Seen> out(2);
    pthread_t id{};
    EXPECT_EQ(startThread(
                  &id, "dlk-raw-thread-with-a-long-name",
                  [](void* p) -> void* {
                      *static_cast<Seen*>(p) = describeSelf();
                      return nullptr;
                  },
                  &out[0]),
              0);
    pthread_join(id, nullptr);
    Thread t;
    EXPECT_EQ(t.start("dlk-owned", [&] { out[1] = describeSelf(); }), 0);
    EXPECT_TRUE(t.joinable());
    EXPECT_EQ(t.start("dlk-again", [] {}), EBUSY);
    t.join();
    EXPECT_FALSE(t.joinable());
    return out;
}

void expectLibraryThreads(const std::vector<Seen>& seen) {
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "dlk-raw-thread-");  // cut to 15 characters
    EXPECT_EQ(seen[1].name, "dlk-owned");
    for (const Seen& s : seen) {
        EXPECT_EQ(s.policy, SCHED_OTHER) << s.name;
        EXPECT_EQ(s.stack, kThreadStackBytes) << s.name;
    }
}

// Moves the calling thread to SCHED_FIFO; false where that is not permitted.
bool becomeRealTime() {
    sched_param p{};
    p.sched_priority = 1;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

TEST(ALibraryThread, IsNamedAndHasASmallStackAndTheDefaultPolicy) {
    expectLibraryThreads(startBothKinds());
}

TEST(ALibraryThread, KeepsTheDefaultPolicyWhenItsStarterRunsRealTime) {
    if (!becomeRealTime()) GTEST_SKIP() << "SCHED_FIFO is not permitted here";
    expectLibraryThreads(startBothKinds());
}

std::vector<int> threadIds() {
    std::vector<int> ids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
    }
    closedir(d);
    return ids;
}

std::string commOf(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A thread listed a moment ago may have ended since (start-up's short-lived
// helpers do, and slowly under an emulator): it no longer runs.
bool stillRuns(int tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// A module that runs real-time (when permitted) and has started everything:
// every thread but its own main thread belongs to the library, is named and
// runs under the default policy.
TEST(AStartedModule, RunsEveryOtherThreadNamedAndUnderTheDefaultPolicy) {
    // Threads the process had before the library started are not the
    // library's: a sanitizer starts its background thread with the first
    // thread of the process, so one is started and joined first.
    std::thread([] {}).join();
    const std::vector<int> before = threadIds();
    auto preexisting = [&](int tid) {
        return std::find(before.begin(), before.end(), tid) != before.end();
    };
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    const bool realTime = becomeRealTime();
    dlk::testhost::setInt("Global.ServerMode", 2);
    static uv_loop_t loop;
    uv_loop_init(&loop);
    int err = 0;
    ASSERT_NE(DBusWithLibuvInit(&loop, "quorvia.dlk.player", nullptr, nullptr, nullptr, &err),
              nullptr)
        << err;
    // Until the work queue's workers run and took their names (or 5 s):
    // a library thread starts them beside start-up.
    const int self = static_cast<int>(getpid());
    auto settled = [&] {
        int unnamed = 0;
        int named = 0;
        for (int tid : threadIds()) {
            if (tid == self || preexisting(tid)) continue;
            const std::string name = commOf(tid);
            if (!stillRuns(tid)) continue;
            unnamed += name.rfind("dlk-", 0) != 0;
            named += name == "dlk-uv-work";
        }
        return unnamed == 0 && named > 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!settled() && std::chrono::steady_clock::now() < until) {
        uv_run(&loop, UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int workers = 0;
    for (int tid : threadIds()) {
        if (tid == self || preexisting(tid)) continue;
        const std::string name = commOf(tid);
        const int policy = sched_getscheduler(tid);
        if (!stillRuns(tid)) continue;
        EXPECT_EQ(name.rfind("dlk-", 0), 0u) << "thread " << tid << " is named '" << name << "'";
        EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER) << name;
        workers += name == "dlk-uv-work";
    }
    EXPECT_GE(workers, 1);
    if (realTime) {
        EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    }
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(dlk::log::g_logThreadId, &attr), 0);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(stack, kThreadStackBytes);
}

}  // namespace
}  // namespace dlk::testing
