// Exact accounting of what the queue refuses: with several threads logging
// far faster than the output thread writes, every record offered is either
// written (on the console and to the UDP collector, both read as they
// arrive) or counted in a "Log Queue Full, N Records Dropped" line; none is
// lost silently and none is written twice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dlk_log.h"
#include "log/log_queue.h"
#include "log/log_state.h"
#include "tests/log/log_test_util.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::BatchWatcher;
using dlk::log::test::Collector;
using dlk::log::test::TempCwd;

constexpr int kThreads = 8;
// The producers go on until the output thread has written this many
// records: dozens of looks at the queue, each with its drop count, many
// more than ten a second.
constexpr std::uint32_t kWrittenWhileProducing = 60000;
constexpr const char* kLastMarker = "marker 2\n";

// What one sink received: the distinct records "t<thread> i<index>", the
// records counted as dropped, and whether the last marker arrived.
struct Tally {
    std::set<std::string> records;
    std::uint64_t duplicates = 0;
    std::uint64_t counted = 0;
    std::uint64_t countLines = 0;

    // Takes one record's text (console: the text after the stamp). True at
    // the last marker.
    bool take(const std::string& text) {
        if (text == kLastMarker) return true;
        if (text.rfind("t", 0) == 0) {
            if (!records.insert(text).second) ++duplicates;
            return false;
        }
        const char* what = "Log Queue Full, ";
        std::size_t at = text.find(what);
        if (at != std::string::npos) {
            counted += std::stoull(text.substr(at + std::strlen(what)));
            ++countLines;
        }
        return false;
    }
};

// Reads datagrams until the last marker.
void readCollector(Collector& collector, Tally& tally) {
    for (;;) {
        std::string d = collector.receive();
        if (d.size() >= 18 && tally.take(d.substr(18))) return;
    }
}

// Reads console lines until the last marker; a tagged line's text starts
// after its 30-byte stamp.
void readConsole(int fd, Tally& tally) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = buffer.substr(start, nl + 1 - start);
            if (tally.take(line.size() > 30 ? line.substr(30) : line)) return;
        }
        buffer.erase(0, start);
    }
}

TEST(TheDropCount, MakesWrittenPlusCountedEqualOfferedOnEverySink) {
    TempCwd dir;
    dlk::testhost::reset();
    dlk::testhost::setInt("Global.Log.QueueLimitBytes", 8 * 1024);
    DLK_InitLOG("tag", 0, 1);
    Collector collector(32 << 20);
    LogConfigMsg udp{4, static_cast<int>(inet_addr("127.0.0.1")), collector.port()};
    UpgradLogConfigure(&udp);

    int console[2];
    ASSERT_EQ(pipe(console), 0);
    std::fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    dup2(console[1], STDOUT_FILENO);
    close(console[1]);

    Tally udpTally;
    Tally consoleTally;
    std::thread udpReader([&] { readCollector(collector, udpTally); });
    std::thread consoleReader([&] { readConsole(console[0], consoleTally); });

    BatchWatcher batches;
    DLK_RunLogService();
    std::vector<std::thread> producers;
    std::vector<std::uint64_t> offeredBy(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t, &offeredBy] {
            int i = 0;
            for (; dlk::log::g_LogRdPos.load(std::memory_order_relaxed) < kWrittenWhileProducing;
                 ++i) {
                if (i % 2 == 0) {
                    DLK_LOG(LOG_Info, "t%d i%d\n", t, i);
                } else {
                    std::string text = "t" + std::to_string(t) + " i" + std::to_string(i) + "\n";
                    DLK_LogRawString(LOG_Info, text.c_str());
                }
            }
            offeredBy[static_cast<std::size_t>(t)] = static_cast<std::uint64_t>(i);
        });
    }
    for (auto& p : producers) p.join();

    // Two markers, each queued into an empty queue (so neither is refused):
    // the look at the queue that takes the second comes after the first was
    // written, so every drop of the producers has been told before it.
    for (const char* marker : {"marker 1\n", kLastMarker}) {
        // Records still counted (queued or held) end a later batch than
        // the count read before them.
        for (;;) {
            const std::uint32_t pos = dlk::log::g_LogRdPos.load();
            if (dlk::log::queuedBytes() == 0) break;
            batches.waitFor(pos + 1);
        }
        DLK_LogRawString(LOG_Info, marker);
    }
    udpReader.join();
    consoleReader.join();
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(console[0]);

    std::uint64_t offered = 0;
    for (std::uint64_t n : offeredBy) offered += n;
    for (const Tally* tally : {&udpTally, &consoleTally}) {
        const char* sink = tally == &udpTally ? "udp" : "console";
        EXPECT_EQ(tally->duplicates, 0u) << sink;
        EXPECT_EQ(tally->records.size() + tally->counted, offered)
            << sink << ": written " << tally->records.size() << ", counted " << tally->counted
            << " in " << tally->countLines << " lines";
        EXPECT_GT(tally->counted, 0u) << sink << ": the case must overflow the queue";
    }
}

}  // namespace
