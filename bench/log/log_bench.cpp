// Caller cost and output pace of the log service, each beside its baseline
// in the same run:
//  - a filtered call (level masked out) against spdlog's level check;
//  - a queued DLK_LOG (1, 4, 8 threads) against spdlog's asynchronous
//    logger with a large queue and a file sink;
//  - p99 caller latency on 4 threads while the output thread writes;
//  - the output thread's lines per second to the file against a plain
//    mutex-and-list consumer with the same pacing (up to 100 records per
//    turn, then a 1 ms pause).
// Standard output (the console sink) goes to /dev/null; the results go to
// the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "log/log_queue.h"
#include "log/log_state.h"
#include "log/log_testing.h"

namespace {

std::string g_dir;
std::shared_ptr<spdlog::logger> g_spd;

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

void drainSpdlogNow() {
    while (spdlog::thread_pool()->queue_size() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void drainQueue(const benchmark::State&) { drainQueueNow(); }
void drainSpdlog(const benchmark::State&) { drainSpdlogNow(); }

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

// --- queued ----------------------------------------------------------------

constexpr int kQueuedIterations = 100000;

void BM_QueuedDlk(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        DLK_LOG(LOG_Info, "[%s] - %s(%d):queued message %d\n", "bench.cpp", "fn", 42, ++i);
}
void BM_QueuedSpdlog(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) g_spd->info("[{}] - {}({}):queued message {}", "bench.cpp", "fn", 42, ++i);
}

// --- p99 on 4 threads -------------------------------------------------------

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

void BM_P99Dlk(benchmark::State& state) {
    measureP99(state, [](int i) {
        DLK_LOG(LOG_Info, "[%s] - %s(%d):p99 message %d\n", "bench.cpp", "fn", 42, i);
    });
}
void BM_P99Spdlog(benchmark::State& state) {
    measureP99(state, [](int i) {
        g_spd->info("[{}] - {}({}):p99 message {}", "bench.cpp", "fn", 42, i);
    });
}

// --- output pace ------------------------------------------------------------

constexpr int kPaceRecords = 10000;
const char* const kPaceText = "[bench.cpp] - pace(1):a line of ordinary length for the file\n";

void BM_OutputDlk(benchmark::State& state) {
    for (auto _ : state) {
        std::uint32_t target = dlk::log::g_LogRdPos.load() + kPaceRecords;
        for (int i = 0; i < kPaceRecords; ++i) DLK_LogStrWithoutPrint(LOG_Info, kPaceText);
        waitForRdPos(target);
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
BENCHMARK(BM_QueuedDlk)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->ThreadRange(1, 8)
    ->Teardown(drainQueue);
BENCHMARK(BM_QueuedSpdlog)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->ThreadRange(1, 8)
    ->Teardown(drainSpdlog);
BENCHMARK(BM_P99Dlk)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->Threads(4)
    ->Teardown(drainQueue);
BENCHMARK(BM_P99Spdlog)
    ->Iterations(kQueuedIterations)
    ->UseRealTime()
    ->Threads(4)
    ->Teardown(drainSpdlog);
BENCHMARK(BM_OutputDlk)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputBaseline)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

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
        out << "\nratios (ours / baseline):\n";
        for (const auto& [name, ours] : results_) {
            std::string base = name;
            for (const char* from : {"Dlk"}) {
                auto pos = base.find(from);
                if (pos == std::string::npos) continue;
                std::string alt = base;
                alt.replace(pos, 3,
                            name.find("Output") != std::string::npos ? "Baseline" : "Spdlog");
                auto b = results_.find(alt);
                if (b == results_.end()) continue;
                if (ours.rate > 0 && b->second.rate > 0) {
                    out << "  " << name << ": " << ours.rate / b->second.rate
                        << "x the baseline's lines/s (" << ours.rate << " vs " << b->second.rate
                        << ")\n";
                } else {
                    out << "  " << name << ": " << ours.time / b->second.time
                        << "x the baseline's time per call (" << ours.time << " vs "
                        << b->second.time << " ns)\n";
                }
                if (ours.p99 > 0 && b->second.p99 > 0) {
                    out << "  " << name << ": p99 " << ours.p99 << " ns vs " << b->second.p99
                        << " ns\n";
                }
            }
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
    char pattern[] = "/tmp/dlk-log-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    g_dir = pattern;
    if (chdir(g_dir.c_str()) != 0) return 1;

    // Results to the real standard output; the console sink to /dev/null.
    int results = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    std::ofstream out("/dev/fd/" + std::to_string(results));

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

    spdlog::init_thread_pool(262144, 1);
    g_spd = std::make_shared<spdlog::async_logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_dir + "/spdlog.log", true),
        spdlog::thread_pool(), spdlog::async_overflow_policy::block);
    g_spd->set_level(spdlog::level::info);

    // Both sides warm: the first run pays no first-touch page faults that
    // later runs do not.
    for (int i = 0; i < kQueuedIterations; ++i) {
        DLK_LOG(LOG_Info, "[%s] - %s(%d):warm-up %d\n", "bench.cpp", "fn", 42, i);
        g_spd->info("[{}] - {}({}):warm-up {}", "bench.cpp", "fn", 42, i);
    }
    drainQueueNow();
    drainSpdlogNow();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(out);
    out.flush();
    g_spd.reset();
    spdlog::shutdown();
    benchmark::Shutdown();
    std::string cleanup = g_dir;
    (void)chdir("/");
    // Files of this run only; the directory came from mkdtemp.
    for (const char* f : {"/spdlog.log", "/baseline.log"}) (void)unlink((cleanup + f).c_str());
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", cleanup.c_str(),
                  dlk::log::g_LogProcessInfo.logPath + 2);
    (void)unlink(path);
    (void)rmdir(cleanup.c_str());
    std::_Exit(0);  // the output thread runs for the life of the process
}
