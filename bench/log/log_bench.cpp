// Caller cost, drain speed and exit drain of the log service, each beside
// its baselines in the same run:
//  - a filtered call (level masked out) against spdlog's level check;
//  - the caller's cost in bursts that fit the queue (1 and 4 threads), p99
//    and median per call, against the work any asynchronous logger does on
//    its caller (vsnprintf, then a push into a preallocated ring) and
//    against spdlog's asynchronous logger (see fittingBursts below);
//  - overflowing bursts, labelled as such: 100,000 calls per thread back to
//    back into the 1 MiB queue (1, 4, 8 threads), so most are dropped (the
//    drops are printed), against spdlog's asynchronous logger with a
//    blocking queue and with a non-blocking one (overrun policy, its callers
//    never wait for its writer, it overwrites the oldest), both with a file
//    sink; and the p99 of such a burst on 4 threads;
//  - the output thread's drain with console, file and UDP against spdlog's
//    file and UDP sinks, against the plain design with the same pacing (a
//    mutex and a list, up to 100 records per turn, then a 1 ms pause) and
//    against the design limit (100 records a millisecond, 100,000 lines/s);
//  - the time an exit takes to write 100,000 queued lines (a child process).
// Standard output (the console sink) goes to /dev/null; the results go to
// the original standard output, which is appended to, never truncated.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/udp_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlk.h"
#include "log/log_output.h"
#include "log/log_queue.h"
#include "log/log_state.h"
#include "log/log_testing.h"

extern char** environ;

namespace {

std::string g_dir;
std::shared_ptr<spdlog::logger> g_spd;         // blocking queue
std::shared_ptr<spdlog::logger> g_spdOverrun;  // non-blocking queue
std::shared_ptr<spdlog::details::thread_pool> g_spdPool;
std::shared_ptr<spdlog::details::thread_pool> g_spdOverrunPool;
std::uint16_t g_collectorPort = 0;  // a UDP socket nobody reads

// --- waiting for the output thread ------------------------------------------

std::mutex g_batchMutex;
std::condition_variable g_batchCv;
std::uint32_t g_lastEnd = 0;

void onBatch(std::uint32_t rdPos, void*) {
    std::lock_guard lock(g_batchMutex);
    g_lastEnd = rdPos;
    g_batchCv.notify_all();
}

void waitForRdPos(std::uint32_t pos) {
    std::unique_lock lock(g_batchMutex);
    g_batchCv.wait(lock, [&] { return g_lastEnd >= pos; });
}

// Drops what the callers queued, so a run leaves no backlog to the next.
void drainQueueNow() {
    dlk::log::LogItem* item = dlk::log::takeAll();
    while (item != nullptr) {
        dlk::log::LogItem* next = item->pNext;
        dlk::log::freeItem(item);
        item = next;
    }
}

void drainPool(spdlog::details::thread_pool& pool) {
    while (pool.queue_size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void drainSpdlogNow() {
    drainPool(*g_spdPool);
    drainPool(*g_spdOverrunPool);
}

// What the overflowing bursts dropped, by benchmark run (name and threads).
std::uint64_t g_droppedBefore = 0;
std::size_t g_overrunBefore = 0;
std::map<std::string, std::uint64_t> g_overflowDrops;

std::string runName(const char* name, const benchmark::State& state) {
    return std::string(name) + "/threads:" + std::to_string(state.threads());
}

void countFrom(const benchmark::State&) {
    g_droppedBefore = dlk::log::testing::droppedSinceStart();
    g_overrunBefore = g_spdOverrunPool->overrun_counter();
}
void drainQueue(const benchmark::State& state, const char* name) {
    g_overflowDrops[runName(name, state)] =
        dlk::log::testing::droppedSinceStart() - g_droppedBefore;
    drainQueueNow();
}
void drainSpdlog(const benchmark::State& state, const char* name) {
    g_overflowDrops[runName(name, state)] = g_spdOverrunPool->overrun_counter() - g_overrunBefore;
    drainSpdlogNow();
}
void drainQueued(const benchmark::State& s) { drainQueue(s, "BM_OverflowQueuedDlk"); }
void drainP99(const benchmark::State& s) { drainQueue(s, "BM_OverflowP99Dlk"); }
// spdlog's blocking queue drops nothing: its callers wait.
void drainSpdQueued(const benchmark::State&) { drainSpdlogNow(); }
void drainSpdQueuedNb(const benchmark::State& s) {
    drainSpdlog(s, "BM_OverflowQueuedSpdlogNonBlocking");
}
void drainSpdP99(const benchmark::State&) { drainSpdlogNow(); }
void drainSpdP99Nb(const benchmark::State& s) { drainSpdlog(s, "BM_OverflowP99SpdlogNonBlocking"); }

// --- filtered --------------------------------------------------------------

// The floor: an out-of-line call that does nothing.
__attribute__((noinline)) void emptyCall(int level, const char* fmt) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(fmt);
}
void BM_CallFloor(benchmark::State& state) {
    for (auto _ : state) emptyCall(LOG_Test, "filtered %d\n");
}

void BM_FilteredDlk(benchmark::State& state) {
    for (auto _ : state) DLK_LOG(LOG_Test, "filtered %d\n", 1);
}
void BM_FilteredSpdlog(benchmark::State& state) {
    for (auto _ : state) g_spd->trace("filtered {}", 1);
}

// --- overflowing bursts -----------------------------------------------------
//
// 100,000 calls per thread back to back into the 1 MiB queue: the output
// thread cannot keep up, so most records are dropped and these figures time
// mostly a format and a refusal (spdlog's blocking queue times its caller's
// waits, its non-blocking one overwrites). Labelled "Overflow", with the
// drops printed below the table.

constexpr int kQueuedIterations = 100000;

void BM_OverflowQueuedDlk(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        DLK_LOG(LOG_Info, "[%s] - %s(%d):queued message %d\n", "bench.cpp", "fn", 42, ++i);
}
void BM_OverflowQueuedSpdlog(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) g_spd->info("[{}] - {}({}):queued message {}", "bench.cpp", "fn", 42, ++i);
}
void BM_OverflowQueuedSpdlogNonBlocking(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        g_spdOverrun->info("[{}] - {}({}):queued message {}", "bench.cpp", "fn", 42, ++i);
}

// --- p99 of an overflowing burst on 4 threads ---------------------------------

template <class Call>
void measureP99(benchmark::State& state, Call call) {
    std::vector<std::int64_t> ns;
    ns.reserve(kQueuedIterations);
    int i = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        call(++i);
        auto t1 = std::chrono::steady_clock::now();
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    std::sort(ns.begin(), ns.end());
    state.counters["p99_ns"] = benchmark::Counter(static_cast<double>(ns[ns.size() * 99 / 100]),
                                                  benchmark::Counter::kAvgThreads);
    state.counters["max_ns"] =
        benchmark::Counter(static_cast<double>(ns.back()), benchmark::Counter::kAvgThreads);
}

void BM_OverflowP99Dlk(benchmark::State& state) {
    measureP99(state, [](int i) {
        DLK_LOG(LOG_Info, "[%s] - %s(%d):p99 message %d\n", "bench.cpp", "fn", 42, i);
    });
}
void BM_OverflowP99Spdlog(benchmark::State& state) {
    measureP99(state, [](int i) {
        g_spd->info("[{}] - {}({}):p99 message {}", "bench.cpp", "fn", 42, i);
    });
}
void BM_OverflowP99SpdlogNonBlocking(benchmark::State& state) {
    measureP99(state, [](int i) {
        g_spdOverrun->info("[{}] - {}({}):p99 message {}", "bench.cpp", "fn", 42, i);
    });
}

// --- output pace ------------------------------------------------------------

constexpr int kPaceRecords = 10000;
const char* const kPaceText = "[bench.cpp] - pace(1):a line of ordinary length for the file\n";

// Console, file and UDP: DLK_LogRawString reaches all three.
void BM_OutputDlk(benchmark::State& state) {
    LogConfigMsg udp{4, static_cast<int>(htonl(INADDR_LOOPBACK)), g_collectorPort};
    UpgradLogConfigure(&udp);
    // The burst is queued whole, so the output pace is measured and not the
    // admission: under the default queue limit most of it would be refused,
    // and the writer's position would never reach the burst's end.
    const std::size_t limit = dlk::log::queueLimit();
    dlk::log::setQueueLimit(std::size_t{256} << 20);
    for (auto _ : state) {
        std::uint32_t target = dlk::log::g_LogRdPos.load() + kPaceRecords;
        for (int i = 0; i < kPaceRecords; ++i) DLK_LogRawString(LOG_Info, kPaceText);
        waitForRdPos(target);
    }
    dlk::log::setQueueLimit(limit);
    LogConfigMsg off{4, 0, 0};
    UpgradLogConfigure(&off);
    state.SetItemsProcessed(state.iterations() * kPaceRecords);
}

// spdlog's asynchronous logger with a file and a UDP sink, drained by its
// writer thread as fast as the sinks go.
void BM_OutputSpdlogFileUdp(benchmark::State& state) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(65536, 1);
    std::vector<spdlog::sink_ptr> sinks{
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_dir + "/spdlog-drain.log", true),
        std::make_shared<spdlog::sinks::udp_sink_mt>(
            spdlog::sinks::udp_sink_config("127.0.0.1", g_collectorPort))};
    auto logger = std::make_shared<spdlog::async_logger>("drain", sinks.begin(), sinks.end(), pool,
                                                         spdlog::async_overflow_policy::block);
    for (auto _ : state) {
        for (int i = 0; i < kPaceRecords; ++i) logger->info(kPaceText);
        drainPool(*pool);
        logger->flush();
    }
    state.SetItemsProcessed(state.iterations() * kPaceRecords);
}

// The plain design: a mutex and a list; the consumer holds the mutex for a
// batch of up to 100 records including their output, then pauses 1 ms.
class BaselineLog {
public:
    struct Record {
        int level;
        timeval tv;
        std::string text;
    };

    BaselineLog() {
        std::string path = g_dir + "/baseline.log";
        file_ = std::fopen(path.c_str(), "w+");
        thread_ = std::thread([this] { run(); });
    }
    ~BaselineLog() {
        stop_ = true;
        thread_.join();
        std::fclose(file_);
    }
    void log(int level, const char* text) {
        Record r{level, {}, text};
        gettimeofday(&r.tv, nullptr);
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(r));
    }
    void waitFor(std::uint64_t n) {
        std::unique_lock lock(doneMutex_);
        doneCv_.wait(lock, [&] { return done_ >= n; });
    }
    std::uint64_t done() {
        std::lock_guard lock(doneMutex_);
        return done_;
    }

private:
    void run() {
        char line[512];
        while (!stop_) {
            std::uint64_t wrote = 0;
            {
                std::lock_guard lock(mutex_);
                while (!list_.empty() && wrote < 100) {
                    Record& r = list_.front();
                    tm t{};
                    localtime_r(&r.tv.tv_sec, &t);
                    int n = std::snprintf(
                        line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d.%03ld] [%s] %s",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                        static_cast<long>(r.tv.tv_usec / 1000),
                        LogLevelToStr(static_cast<unsigned>(r.level)), r.text.c_str());
                    std::fwrite(line, 1,
                                static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)), file_);
                    list_.pop_front();
                    ++wrote;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (wrote != 0) {
                std::fflush(file_);
                std::lock_guard lock(doneMutex_);
                done_ += wrote;
                doneCv_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::list<Record> list_;
    FILE* file_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex doneMutex_;
    std::condition_variable doneCv_;
    std::uint64_t done_ = 0;
};

void BM_OutputBaseline(benchmark::State& state) {
    BaselineLog base;
    for (auto _ : state) {
        std::uint64_t target = base.done() + kPaceRecords;
        for (int i = 0; i < kPaceRecords; ++i) base.log(LOG_Info, kPaceText);
        base.waitFor(target);
    }
    state.SetItemsProcessed(state.iterations() * kPaceRecords);
}

BENCHMARK(BM_CallFloor);
BENCHMARK(BM_FilteredDlk);
BENCHMARK(BM_FilteredSpdlog);
BENCHMARK(BM_OverflowQueuedDlk)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->ThreadRange(1, 8)
    ->Setup(countFrom)
    ->Teardown(drainQueued);
BENCHMARK(BM_OverflowQueuedSpdlog)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->ThreadRange(1, 8)
    ->Setup(countFrom)
    ->Teardown(drainSpdQueued);
BENCHMARK(BM_OverflowQueuedSpdlogNonBlocking)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->ThreadRange(1, 8)
    ->Setup(countFrom)
    ->Teardown(drainSpdQueuedNb);
BENCHMARK(BM_OverflowP99Dlk)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->Threads(4)
    ->Setup(countFrom)
    ->Teardown(drainP99);
BENCHMARK(BM_OverflowP99Spdlog)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->Threads(4)
    ->Setup(countFrom)
    ->Teardown(drainSpdP99);
BENCHMARK(BM_OverflowP99SpdlogNonBlocking)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->Threads(4)
    ->Setup(countFrom)
    ->Teardown(drainSpdP99Nb);
BENCHMARK(BM_OutputDlk)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputSpdlogFileUdp)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputBaseline)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- exit drain -------------------------------------------------------------

constexpr int kExitLines = 100000;

// The child role: 100,000 lines queued with console, file and UDP on, then
// the drain an exit runs; prints its time in nanoseconds.
int exitDrainChild(std::uint16_t port) {
    int null = open("/dev/null", O_WRONLY);
    int results = dup(STDOUT_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
    DLK_InitLOG("log_bench", 0, 1);
    dlk::log::setQueueLimit(std::size_t{256} << 20);
    LogConfigMsg udp{4, static_cast<int>(htonl(INADDR_LOOPBACK)), port};
    UpgradLogConfigure(&udp);
    for (int i = 0; i < kExitLines; ++i) DLK_LogRawString(LOG_Info, kPaceText);
    DLK_RunLogService();
    auto t0 = std::chrono::steady_clock::now();
    dlk::log::drainLogQueue();  // what the exit handler does
    auto t1 = std::chrono::steady_clock::now();
    std::uint32_t written = dlk::log::g_LogRdPos.load();
    char text[64];
    int n = std::snprintf(text, sizeof text, "%lld %u\n",
                          static_cast<long long>((t1 - t0) / std::chrono::nanoseconds(1)), written);
    (void)!write(results, text, static_cast<std::size_t>(n));
    std::string log = dlk::log::g_LogProcessInfo.logPath;
    (void)unlink(log.c_str());
    std::_Exit(0);
}

void BM_ExitDrain100kLines(benchmark::State& state) {
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string port = std::to_string(g_collectorPort);
        char role[] = "--exit-drain-child";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, role, port.data(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string text;
        char buf[128];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        if (rc != 0) return state.SkipWithError("spawn");
        waitpid(pid, nullptr, 0);
        long long ns = 0;
        unsigned written = 0;
        if (std::sscanf(text.c_str(), "%lld %u", &ns, &written) != 2 ||
            written != static_cast<unsigned>(kExitLines))
            return state.SkipWithError("the child did not write every line");
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kExitLines);
}
BENCHMARK(BM_ExitDrain100kLines)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- caller cost in bursts that fit the queue --------------------------------
//
// What a module sees when it logs in bursts that its queue holds: every
// thread makes kBurstCalls calls back to back, then all of them wait until
// the writer has emptied its queue, kBursts times; each call is timed on its
// own; the pause between bursts is the same for all (kBurstGap, longer than
// any writer takes to empty its queue). kBurstCalls records on each of up to 4 threads take at most
// half of the 1 MiB queue limit, so nothing is dropped (the drops are counted and printed all the
// same). Three contenders, run in turn, kBurstRuns times interleaved:
//  - DLK_LOG;
//  - the baseline: the work any asynchronous logger must do on the caller
//    (vsnprintf into a buffer on the stack, the record's time stamp, then a
//    push into a preallocated ring: one compare-and-swap and a copy), with a
//    thread that empties the ring;
//  - spdlog's asynchronous logger with its non-blocking queue (preallocated,
//    262,144 entries) and a file sink.

constexpr int kBurstCalls = 500;
constexpr int kBursts = 200;
constexpr int kBurstRuns = 5;
constexpr auto kBurstGap = std::chrono::milliseconds(3);

// A bounded ring of preallocated records for many producers and one
// consumer: each slot has a sequence number that says whose turn it is.
class RingBaseline {
public:
    static constexpr std::size_t kSlots = 8192;  // a power of two
    static constexpr std::size_t kText = 256;

    RingBaseline() : slots_(kSlots) {
        for (std::size_t i = 0; i < kSlots; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
        consumer_ = std::thread([this] { run(); });
    }
    ~RingBaseline() {
        stop_.store(true);
        consumer_.join();
    }

    __attribute__((format(printf, 3, 4))) void log(int level, const char* fmt, ...) {
        char text[kText];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), kText - 1);
        timeval tv;
        gettimeofday(&tv, nullptr);
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        Slot* slot;
        for (;;) {
            slot = &slots_[pos & (kSlots - 1)];
            const std::size_t seq = slot->seq.load(std::memory_order_acquire);
            if (seq == pos) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (seq < pos) {
                dropped_.fetch_add(1, std::memory_order_relaxed);  // full
                return;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
        slot->level = level;
        slot->tv = tv;
        slot->len = len;
        std::memcpy(slot->text, text, len);
        slot->seq.store(pos + 1, std::memory_order_release);
    }

    bool empty() const {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    struct alignas(64) Slot {
        std::atomic<std::size_t> seq;
        int level;
        timeval tv;
        std::size_t len;
        char text[kText];
    };

    void run() {
        std::size_t pos = 0;
        std::uint64_t sum = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            Slot& slot = slots_[pos & (kSlots - 1)];
            if (slot.seq.load(std::memory_order_acquire) != pos + 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            // The writer reads the whole record, as a writer that writes it
            // must.
            for (std::size_t i = 0; i < slot.len; ++i)
                sum += static_cast<unsigned char>(slot.text[i]);
            slot.seq.store(pos + kSlots, std::memory_order_release);
            head_.store(++pos, std::memory_order_release);
        }
        benchmark::DoNotOptimize(sum);
    }

    std::vector<Slot> slots_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread consumer_;
};

struct BurstResult {
    double p99 = 0;
    double p50 = 0;
    double max = 0;
    std::uint64_t dropped = 0;
};

// Runs the bursts on `threads` threads: call(i) is one timed call; empty()
// says the writer has taken everything.
template <class Call, class Empty>
BurstResult runBursts(int threads, Call call, Empty empty) {
    std::vector<std::vector<std::int64_t>> ns(static_cast<std::size_t>(threads));
    // Between bursts every contender pauses alike, kBurstGap or until its
    // writer has emptied the queue if that takes longer: a burst after a
    // longer pause finds colder caches, and the contenders' writers take
    // different times to empty their queues.
    std::barrier sync(threads, [&]() noexcept {
        const auto until = std::chrono::steady_clock::now() + kBurstGap;
        while (!empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_until(until);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::int64_t>& mine = ns[static_cast<std::size_t>(t)];
            mine.reserve(static_cast<std::size_t>(kBurstCalls) * kBursts);
            int i = 0;
            for (int b = 0; b < kBursts; ++b) {
                sync.arrive_and_wait();
                for (int c = 0; c < kBurstCalls; ++c) {
                    auto t0 = std::chrono::steady_clock::now();
                    call(++i);
                    auto t1 = std::chrono::steady_clock::now();
                    mine.push_back((t1 - t0) / std::chrono::nanoseconds(1));
                }
            }
            sync.arrive_and_wait();
        });
    }
    for (std::thread& w : workers) w.join();
    std::vector<std::int64_t> all;
    for (auto& v : ns) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    BurstResult r;
    r.p99 = static_cast<double>(all[all.size() * 99 / 100]);
    r.p50 = static_cast<double>(all[all.size() / 2]);
    r.max = static_cast<double>(all.back());
    return r;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Runs every contender kBurstRuns times, in turn, and prints the table and
// the ratios of the medians.
void fittingBursts(std::ostream& out) {
    struct Contender {
        const char* name;
        std::vector<BurstResult> runs;
    };
    for (int threads : {1, 4}) {
        Contender ours{"DLK_LOG", {}};
        Contender ring{"baseline (vsnprintf + ring)", {}};
        Contender spd{"spdlog async (non-blocking)", {}};
        for (int run = 0; run < kBurstRuns; ++run) {
            const std::uint64_t before = dlk::log::testing::droppedSinceStart();
            BurstResult r = runBursts(
                threads,
                [](int i) {
                    DLK_LOG(LOG_Info, "[%s] - %s(%d):burst message %d\n", "bench.cpp", "fn", 42, i);
                },
                [] { return dlk::log::queuedBytes() == 0; });
            r.dropped = dlk::log::testing::droppedSinceStart() - before;
            ours.runs.push_back(r);

            RingBaseline base;
            r = runBursts(
                threads,
                [&](int i) {
                    base.log(LOG_Info, "[%s] - %s(%d):burst message %d\n", "bench.cpp", "fn", 42,
                             i);
                },
                [&] { return base.empty(); });
            r.dropped = base.dropped();
            ring.runs.push_back(r);

            const std::size_t overrunBefore = g_spdOverrunPool->overrun_counter();
            r = runBursts(
                threads,
                [](int i) {
                    g_spdOverrun->info("[{}] - {}({}):burst message {}", "bench.cpp", "fn", 42, i);
                },
                [] { return g_spdOverrunPool->queue_size() == 0; });
            r.dropped = g_spdOverrunPool->overrun_counter() - overrunBefore;
            spd.runs.push_back(r);
        }
        out << "\ncaller cost in bursts that fit the queue: " << threads << " thread(s), "
            << kBursts << " bursts of " << kBurstCalls
            << " calls each, the queue emptied between bursts; " << kBurstRuns
            << " interleaved runs (min / median / max of the runs)\n";
        std::map<std::string, Spread> p99s;
        for (Contender* c : {&ours, &ring, &spd}) {
            std::vector<double> p99, p50, mx;
            std::uint64_t dropped = 0;
            for (const BurstResult& r : c->runs) {
                p99.push_back(r.p99);
                p50.push_back(r.p50);
                mx.push_back(r.max);
                dropped += r.dropped;
            }
            Spread a = spreadOf(p99), b = spreadOf(p50), m = spreadOf(mx);
            p99s[c->name] = a;
            char line[256];
            std::snprintf(line, sizeof line,
                          "  %-28s p99 %6.0f / %6.0f / %6.0f ns   median %5.0f ns   max (median "
                          "run) %7.0f ns   dropped %llu\n",
                          c->name, a.min, a.median, a.max, b.median, m.median,
                          static_cast<unsigned long long>(dropped));
            out << line;
        }
        const double mine = p99s[ours.name].median;
        out << "  ratio of median p99: DLK_LOG / baseline " << mine / p99s[ring.name].median
            << "x (target <= 1.2x), DLK_LOG / spdlog " << mine / p99s[spd.name].median << "x\n";
    }
}

// Prints the console table and remembers each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& r : reports) {
            Result& res = results_[r.benchmark_name()];
            res.time = r.GetAdjustedRealTime();
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) res.rate = it->second.value;
            auto p99 = r.counters.find("p99_ns");
            if (p99 != r.counters.end()) res.p99 = p99->second.value;
        }
        ConsoleReporter::ReportRuns(reports);
    }

    void printRatios(std::ostream& out) {
        out << "\nratios (ours / baseline, same run):\n";
        for (const auto& [name, ours] : results_) {
            auto pos = name.find("Dlk");
            if (pos == std::string::npos) continue;
            for (const char* with : {"Spdlog", "SpdlogNonBlocking", "SpdlogFileUdp", "Baseline"}) {
                std::string alt = name;
                alt.replace(pos, 3, with);
                auto b = results_.find(alt);
                if (b == results_.end()) continue;
                if (ours.rate > 0 && b->second.rate > 0) {
                    out << "  " << name << " vs " << with << ": " << ours.rate / b->second.rate
                        << "x the lines/s (" << ours.rate << " vs " << b->second.rate << ")\n";
                } else {
                    out << "  " << name << " vs " << with << ": " << ours.time / b->second.time
                        << "x the time per call (" << ours.time << " vs " << b->second.time
                        << " ns)\n";
                }
                if (ours.p99 > 0 && b->second.p99 > 0) {
                    out << "  " << name << " vs " << with << ": p99 " << ours.p99 << " ns vs "
                        << b->second.p99 << " ns\n";
                }
            }
            if (name.find("Output") != std::string::npos && ours.rate > 0) {
                // The design's cadence: 100 records every millisecond.
                out << "  " << name << " vs the design limit: " << ours.rate / 100000.0
                    << "x of 100000 lines/s\n";
            }
        }
        for (const auto& [name, dropped] : g_overflowDrops) {
            const std::string threads = name.substr(name.rfind(':') + 1);
            out << "  " << name << ": overflowing burst, " << dropped
                << (name.find("Spdlog") != std::string::npos ? " overwritten" : " dropped")
                << " of " << std::stoll(threads) * kQueuedIterations << " calls (" << threads
                << " x " << kQueuedIterations << ")\n";
        }
        for (const auto& [name, r] : results_) {
            if (name.find("ExitDrain") == std::string::npos) continue;
            out << "  " << name << ": " << r.time << " ms to write 100000 queued lines at exit ("
                << (r.rate > 0 ? r.rate : 0) << " lines/s)\n";
        }
    }

private:
    struct Result {
        double time = 0;
        double rate = 0;
        double p99 = 0;
    };
    std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--exit-drain-child") {
        return exitDrainChild(static_cast<std::uint16_t>(std::atoi(argv[2])));
    }
    char pattern[] = "/tmp/dlk-log-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    g_dir = pattern;
    if (chdir(g_dir.c_str()) != 0) return 1;

    // Results to the real standard output; the console sink to /dev/null.
    int results = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    // Written through the inherited descriptor itself, so the results land
    // where the caller's standard output is, at its offset: reopening it
    // (/dev/fd/N) would give a file position of its own, and the next writer
    // of a redirected output would write over what this program wrote.
    __gnu_cxx::stdio_filebuf<char> resultsBuf(results, std::ios::out);
    std::ostream out(&resultsBuf);

    // spdlog's ring is allocated once, up front. Our records come from
    // malloc, so the heap is kept at its working size as in a long-running
    // module, instead of being returned to the kernel after every run and
    // faulted in again during the next one.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);

    DLK_InitLOG("log_bench", 0, 1);
    DLK_EnableLogLevel(0x1F, 1);
    dlk::log::testing::setBatchObserver(&onBatch, nullptr);
    DLK_RunLogService();

    // The UDP collector: a bound socket that nobody reads (the kernel drops
    // what does not fit), so both sides pay for their sends only.
    int collector = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addrLen = sizeof addr;
    if (bind(collector, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(collector, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0)
        return 1;
    g_collectorPort = ntohs(addr.sin_port);

    g_spdPool = std::make_shared<spdlog::details::thread_pool>(262144, 1);
    g_spdOverrunPool = std::make_shared<spdlog::details::thread_pool>(262144, 1);
    g_spd = std::make_shared<spdlog::async_logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_dir + "/spdlog.log", true),
        g_spdPool, spdlog::async_overflow_policy::block);
    g_spd->set_level(spdlog::level::info);
    g_spdOverrun = std::make_shared<spdlog::async_logger>(
        "bench-overrun",
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_dir + "/spdlog-overrun.log", true),
        g_spdOverrunPool, spdlog::async_overflow_policy::overrun_oldest);
    g_spdOverrun->set_level(spdlog::level::info);

    // Both sides warm: the first run pays no first-touch page faults that
    // later runs do not.
    for (int i = 0; i < kQueuedIterations; ++i) {
        DLK_LOG(LOG_Info, "[%s] - %s(%d):warm-up %d\n", "bench.cpp", "fn", 42, i);
        g_spd->info("[{}] - {}({}):warm-up {}", "bench.cpp", "fn", 42, i);
        g_spdOverrun->info("[{}] - {}({}):warm-up {}", "bench.cpp", "fn", 42, i);
    }
    drainQueueNow();
    drainSpdlogNow();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(out);
    fittingBursts(out);
    out.flush();
    g_spd.reset();
    g_spdOverrun.reset();
    g_spdPool.reset();
    g_spdOverrunPool.reset();
    spdlog::shutdown();
    benchmark::Shutdown();
    std::string cleanup = g_dir;
    (void)chdir("/");
    // Files of this run only; the directory came from mkdtemp.
    for (const char* f :
         {"/spdlog.log", "/spdlog-overrun.log", "/spdlog-drain.log", "/baseline.log"})
        (void)unlink((cleanup + f).c_str());
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", cleanup.c_str(),
                  dlk::log::g_LogProcessInfo.logPath + 2);
    (void)unlink(path);
    (void)rmdir(cleanup.c_str());
    std::_Exit(0);  // the output thread runs for the life of the process
}
