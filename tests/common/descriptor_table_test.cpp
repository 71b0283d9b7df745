// Room in the descriptor table made ahead of need, and the one-thread test
// that start-up asks before it makes room.
#include "common/descriptor_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/descriptor_table_size.h"

namespace dlk::testing {
namespace {

TEST(TheDescriptorTable, GrowsAheadOfNeedAndLeavesOpenDescriptorsAlone) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2048) {
        GTEST_SKIP() << "the descriptor limit is " << limit.rlim_cur;
    }
    const long before = descriptorTableSize();
    ASSERT_GT(before, 0);
    // A descriptor already open where the probe would go stays as it is.
    const int held = fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(2 * before) - 1);
    ASSERT_GE(held, 0);
    const long target = 4 * before;
    dlk::reserveDescriptorTable(static_cast<std::size_t>(target));
    EXPECT_GE(descriptorTableSize(), target);
    // What it made is remembered, and never more than the table holds.
    EXPECT_GE(dlk::reservedDescriptors(), static_cast<std::size_t>(target));
    EXPECT_LE(dlk::reservedDescriptors(), static_cast<std::size_t>(descriptorTableSize()));
    EXPECT_NE(fcntl(held, F_GETFD), -1) << "the descriptor at " << held << " was closed";
    // Nothing is left open: the lowest free descriptor is where it was.
    const int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
    close(lowest);
    EXPECT_LT(lowest, before);
    close(held);

    // Asking for less, or for nothing, changes nothing.
    const std::size_t reserved = dlk::reservedDescriptors();
    dlk::reserveDescriptorTable(8);
    dlk::reserveDescriptorTable(0);
    EXPECT_GE(descriptorTableSize(), target);
    EXPECT_EQ(dlk::reservedDescriptors(), reserved);
}

TEST(TheDescriptorTable, GrowsAsFarAsTheDescriptorLimitAllows) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const long before = descriptorTableSize();
    ASSERT_GT(before, 0);
    rlimit low = limit;
    low.rlim_cur = static_cast<rlim_t>(2 * before);
    if (limit.rlim_cur != RLIM_INFINITY && low.rlim_cur > limit.rlim_cur) {
        GTEST_SKIP() << "the descriptor limit is " << limit.rlim_cur;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    dlk::reserveDescriptorTable(100000);
    const long after = descriptorTableSize();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_GE(after, 2 * before);
}

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(TheProcess, IsSingleThreadedUntilItStartsAThread) {
    // Run in a child, which has only the forking thread whatever this
    // process has started before (a sanitizer may start one of its own).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (dlk::singleThreaded() != (threadCount() == 1)) _exit(1);
        bool seenTwo = false;
        std::thread t([&] { seenTwo = !dlk::singleThreaded(); });
        t.join();
        _exit(seenTwo ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dlk::testing
