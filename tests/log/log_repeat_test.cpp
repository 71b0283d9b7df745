// Summaries of repeated library lines: the cap per place holds, inside it
// every distinct text is counted, the summary names the most frequent ones
// and counts the rest, memory stays fixed however many texts a flood
// brings, and a summary still counting when the process ends is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/library_log.h"
#include "dlk_log.h"
#include "log/log_queue.h"
#include "log/log_repeat.h"
#include "log/log_state.h"
#include "log/log_testing.h"
#include "tests/log/log_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::readFile;
using dlk::log::test::summarisedCount;
using dlk::log::test::TempCwd;
using dlk::test::takeQueued;

// One place each: the format is the place.
void senderRefused(const std::string& sender) {
    DLK_LOGE("Sender %s refused: not the owner\n", sender.c_str());
}
void transferFailed(const std::string& id) { DLK_LOGW("Transfer %s failed\n", id.c_str()); }

std::string sender(int n) { return ":1." + std::to_string(100 + n); }

struct Outcome {
    std::vector<std::string> written;  // the lines queued as they came
    std::vector<std::string> summaries;
    std::vector<int> summaryLevels;
};

// Runs the calls within one second of a standing clock, then lets the
// second end and takes the queue.
Outcome withinOneSecond(const std::function<void()>& calls) {
    dlk::log::g_bEnableLog.store(1);
    dlk::log::testing::forgetRepeats();
    (void)takeQueued();
    dlk::log::testing::setRepeatClock(7000);
    calls();
    dlk::log::testing::setRepeatClock(8000);
    (void)dlk::log::flushRepeatSummaries();
    dlk::log::testing::setRepeatClock(-1);
    Outcome out;
    for (const auto& t : takeQueued()) {
        if (t.text.find(" ... ") != std::string::npos ||
            t.text.find(" others\n") != std::string::npos) {
            out.summaries.push_back(t.text);
            out.summaryLevels.push_back(t.level);
        } else {
            out.written.push_back(t.text);
        }
    }
    return out;
}

struct RepeatCase {
    const char* name;
    std::function<void()> calls;
    std::size_t offered;
    int level;
    // The summary after the message prefix of its first text.
    std::string summary;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

// The prefix "[log_repeat_test.cpp] - senderRefused(NN):" of a line.
std::string afterPrefix(const std::string& line) { return line.substr(line.find("):") + 2); }

class ARepeatSummary : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(ARepeatSummary, NamesTheMostFrequentTextsAndCountsEveryOther) {
    const RepeatCase& c = GetParam();
    Outcome out = withinOneSecond(c.calls);
    ASSERT_EQ(out.written.size(), dlk::log::kRepeatLimit);
    ASSERT_EQ(out.summaries.size(), 1u);
    EXPECT_EQ(out.summaryLevels[0], c.level);
    EXPECT_EQ(afterPrefix(out.summaries[0]), c.summary);
    // Written + counted = offered.
    EXPECT_EQ(out.written.size() + summarisedCount(out.summaries[0]), c.offered);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ARepeatSummary,
    ::testing::Values(
        // One forged sender floods among 19 that try once each, in one
        // second: the flooder comes first with its exact count, three more
        // senders are named, the rest counted.
        RepeatCase{"TwentyForgedSenders",
                   [] {
                       for (int i = 0; i < 60; ++i) {
                           senderRefused(sender(17));
                           if (i < 20 && i != 17) senderRefused(sender(i));
                       }
                   },
                   79, LOG_Error,
                   "Sender :1.117 refused: not the owner ... repeated 55 times"
                   " | Sender :1.105 refused: not the owner ... 1 time"
                   " | Sender :1.106 refused: not the owner ... 1 time"
                   " | Sender :1.107 refused: not the owner ... 1 time and 11 others\n"},
        // One format, different ids: each id is its own text, counted apart.
        RepeatCase{"TransfersWithDifferentIds",
                   [] {
                       const char* ids[] = {"a1", "b2", "c3", "d4", "e5", "f6"};
                       const int times[] = {12, 9, 6, 4, 3, 3};
                       for (int round = 0; round < 12; ++round)
                           for (int k = 0; k < 6; ++k)
                               if (round < times[k]) transferFailed(ids[k]);
                   },
                   37, LOG_Warn,
                   "Transfer a1 failed ... repeated 10 times | Transfer b2 failed ... 7 times"
                   " | Transfer c3 failed ... 4 times | Transfer e5 failed ... 2 times"
                   " and 4 others\n"},
        // One text only: the plain form.
        RepeatCase{"OneTextOnly",
                   [] {
                       for (int i = 0; i < 40; ++i) transferFailed("same");
                   },
                   40, LOG_Warn, "Transfer same failed ... repeated 30 times\n"},
        // No more texts than are named: no others.
        RepeatCase{"TwoTexts",
                   [] {
                       for (int i = 0; i < 10; ++i) transferFailed("first");
                       transferFailed("x");
                       transferFailed("y");
                       transferFailed("y");
                   },
                   13, LOG_Warn,
                   "Transfer y failed ... repeated 2 times | Transfer x failed ... 1 time\n"},
        // A text that comes often among a flood of single ones keeps its
        // entry and its exact count.
        RepeatCase{"OneHotTextInNoise",
                   [] {
                       for (int i = 0; i < 1000; ++i) {
                           if (i % 10 == 0) transferFailed("hot");
                           transferFailed("noise-" + std::to_string(i));
                       }
                   },
                   1100, LOG_Warn,
                   "Transfer hot failed ... repeated 99 times"
                   " | Transfer noise-985 failed ... 1 time"
                   " | Transfer noise-986 failed ... 1 time"
                   " | Transfer noise-987 failed ... 1 time and 988 others\n"}),
    [](const ::testing::TestParamInfo<RepeatCase>& c) { return std::string(c.param.name); });

// Bytes the process holds from malloc now (glibc's count; 0 where a
// sanitizer's allocator stands in for it).
std::size_t heapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Every message different, many of them: the cap and the summary hold,
// and neither the queue nor the heap grows with the number of texts.
TEST(ARepeatFlood, OfDistinctTextsStaysBoundedInMemory) {
    constexpr int kTexts = 100000;
    std::size_t peakQueued = 0;
    std::size_t peakHeap = 0;
    const std::size_t before = heapBytes();
    Outcome out = withinOneSecond([&] {
        for (int i = 0; i < kTexts; ++i) {
            senderRefused(":1." + std::to_string(i));
            if (i % 1000 == 0) {
                peakQueued = std::max(peakQueued, dlk::log::queuedBytes());
                peakHeap = std::max(peakHeap, heapBytes());
            }
        }
    });
    ASSERT_EQ(out.written.size(), dlk::log::kRepeatLimit);
    ASSERT_EQ(out.summaries.size(), 1u);
    EXPECT_EQ(out.written.size() + summarisedCount(out.summaries[0]), std::size_t{kTexts});
    EXPECT_LT(out.summaries[0].size(), 1200u);
    EXPECT_LT(peakQueued, 8192u);  // the ten lines written, nothing per text
    EXPECT_LT(peakHeap, before + 64 * 1024) << "the heap grew from " << before;
}

// Places are capped apart: a flood at one place leaves another alone, and
// each gets its own summary of its own level.
TEST(ARepeatFlood, AtOnePlaceLeavesAnotherPlaceAlone) {
    Outcome out = withinOneSecond([] {
        for (int i = 0; i < 30; ++i) senderRefused(sender(i % 3));
        for (int i = 0; i < 5; ++i) transferFailed("t" + std::to_string(i));
        for (int i = 0; i < 30; ++i) senderRefused(sender(i % 3));
    });
    EXPECT_EQ(out.written.size(), 15u);
    ASSERT_EQ(out.summaries.size(), 1u);
    EXPECT_EQ(out.summaryLevels[0], LOG_Error);
    EXPECT_EQ(afterPrefix(out.summaries[0]),
              "Sender :1.101 refused: not the owner ... repeated 17 times"
              " | Sender :1.102 refused: not the owner ... 17 times"
              " | Sender :1.100 refused: not the owner ... 16 times\n");
}

// A module that ends within the second of a flood: the summary the second
// would have brought is written by the drain, at exit() and at SIGTERM.
enum class Ending { Exit, Sigterm };

struct Ended {
    int status = 0;
    std::string file;
};

Ended floodThenEnd(Ending ending, const TempCwd& dir) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int out = open("/dev/null", O_WRONLY);
        dup2(out, STDOUT_FILENO);
        close(out);
        dlk::testhost::reset();
        DLK_InitLOG("tag", 0, 1);
        DLK_RunLogService();
        // A clock that stands: the second of the flood never ends by itself.
        dlk::log::testing::setRepeatClock(5000);
        for (int i = 0; i < 50; ++i) transferFailed("id-" + std::to_string(i % 7));
        char one = 1;
        (void)!write(fds[1], &one, 1);
        if (ending == Ending::Exit) std::exit(0);
        for (;;) pause();
    }
    close(fds[1]);
    char one = 0;
    EXPECT_EQ(read(fds[0], &one, 1), 1);
    close(fds[0]);
    if (ending == Ending::Sigterm) kill(pid, SIGTERM);
    Ended ended;
    EXPECT_EQ(waitpid(pid, &ended.status, 0), pid);
    ended.file = readFile(dir.path() + "/" + dlk::log::test::exeBaseName() + "_" +
                          std::to_string(pid) + ".log");
    return ended;
}

void expectEveryFloodLineCounted(const std::string& file) {
    std::size_t written = 0;
    std::size_t counted = 0;
    std::size_t summaries = 0;
    std::size_t at = 0;
    while (at < file.size()) {
        std::size_t end = file.find('\n', at);
        if (end == std::string::npos) end = file.size();
        const std::string line = file.substr(at, end + 1 - at);
        at = end + 1;
        if (line.find("):Transfer id-") == std::string::npos) continue;
        if (line.find(" ... ") != std::string::npos) {
            counted += summarisedCount(line);
            ++summaries;
        } else {
            ++written;
        }
    }
    EXPECT_EQ(written, dlk::log::kRepeatLimit);
    EXPECT_EQ(summaries, 1u);
    EXPECT_EQ(written + counted, 50u) << file;
}

TEST(ARepeatSummaryPendingAtTheEnd, IsWrittenByTheExitDrain) {
    TempCwd dir;
    Ended ended = floodThenEnd(Ending::Exit, dir);
    ASSERT_TRUE(WIFEXITED(ended.status));
    expectEveryFloodLineCounted(ended.file);
}

TEST(ARepeatSummaryPendingAtTheEnd, IsWrittenByTheSigtermDrain) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer may hold the SIGTERM back from its handler";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer may hold the SIGTERM back from its handler";
#endif
#endif
    TempCwd dir;
    Ended ended = floodThenEnd(Ending::Sigterm, dir);
    ASSERT_TRUE(WIFSIGNALED(ended.status)) << ended.status;
    EXPECT_EQ(WTERMSIG(ended.status), SIGTERM);
    expectEveryFloodLineCounted(ended.file);
}

}  // namespace
