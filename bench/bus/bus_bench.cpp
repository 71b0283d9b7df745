// The bus engine against raw libdbus and a bare libuv loop, measured in the
// same run on a private bus: round-trip latency between two modules,
// one-way throughput of one sender and of four, and the idle CPU cost of a
// module. Every figure is reported with its baseline and the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/libuvEngine/bus_fixture.h"
#include "tests/libuvEngine/module_process.h"

using dlk::testing::ChildProcess;
using dlk::testing::PrivateBus;

namespace {

std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), DLK_BENCH_MODULE);
    auto c = std::make_unique<ChildProcess>(args);
    if (!c->expect("READY")) return nullptr;
    return c;
}

// "RESULT a=1 b=2" -> {a:1, b:2}
std::map<std::string, double> result(ChildProcess& c, int waitMs = 120000) {
    std::map<std::string, double> out;
    auto line = c.expect("RESULT", waitMs);
    if (!line) return out;
    std::istringstream in(line->substr(7));
    std::string kv;
    while (in >> kv) {
        auto eq = kv.find('=');
        if (eq != std::string::npos) out[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
    }
    return out;
}

long countOf(ChildProcess& sink, long expected) {
    long last = -1;
    for (int stable = 0; stable < 20;) {
        auto line = sink.ask("count", "COUNT");
        long n = std::atol(line.c_str() + 6);
        if (n >= expected) return n;
        stable = n == last ? stable + 1 : 0;
        last = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
}

// CPU seconds of a process, or of one of its threads when tid is given.
double cpuSeconds(pid_t pid, pid_t tid = 0) {
    std::ifstream in("/proc/" + std::to_string(pid) +
                     (tid != 0 ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) st = std::stoull(f);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_RoundTrip(benchmark::State& state) {
    const long n = 3000;
    for (auto _ : state) {
        PrivateBus bus;
        auto echo = start({"echo", "quorvia.dlk.player"});
        auto ping = start({"ping", "quorvia.dlk.alarm", "quorvia.dlk.player", std::to_string(n)});
        auto dlk = ping ? result(*ping) : std::map<std::string, double>{};
        auto rawEcho = start({"rawecho", "quorvia.dlk.call"});
        auto rawPing = start({"rawping", "quorvia.dlk.ota", "quorvia.dlk.call", std::to_string(n)});
        auto raw = rawPing ? result(*rawPing) : std::map<std::string, double>{};
        state.SetIterationTime(1);
        state.counters["dlk_p50_us"] = dlk["p50"];
        state.counters["dlk_p99_us"] = dlk["p99"];
        state.counters["raw_p50_us"] = raw["p50"];
        state.counters["raw_p99_us"] = raw["p99"];
        state.counters["p50_ratio"] = raw["p50"] > 0 ? dlk["p50"] / raw["p50"] : 0;
        std::printf(
            "round trip: dlk p50 %.0f us p99 %.0f us | raw libdbus p50 %.0f us p99 %.0f us"
            " | ratio p50 %.2f\n",
            dlk["p50"], dlk["p99"], raw["p50"], raw["p99"], dlk["p50"] / raw["p50"]);
    }
}
BENCHMARK(BM_RoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The machine is shared: the two senders take turns, three rounds each,
// and the best round of each is compared.
void BM_OneSender(benchmark::State& state) {
    const long n = 8000;
    const int rounds = 3;
    for (auto _ : state) {
        PrivateBus bus;
        auto sink = start({"sink", "quorvia.dlk.player"});
        double ours = 0, base = 0;
        long sent = 0;
        for (int r = 0; r < rounds; ++r) {
            auto src =
                start({"source", "quorvia.dlk.alarm", "quorvia.dlk.player", std::to_string(n)});
            ours = std::max(ours, src ? result(*src)["rate"] : 0.0);
            auto raw =
                start({"rawsource", "quorvia.dlk.call", "quorvia.dlk.player", std::to_string(n)});
            base = std::max(base, raw ? result(*raw)["rate"] : 0.0);
            sent += 2 * n;
        }
        long got = sink ? countOf(*sink, sent) : 0;
        state.SetIterationTime(1);
        state.counters["dlk_msg_per_s"] = ours;
        state.counters["raw_msg_per_s"] = base;
        state.counters["ratio"] = base > 0 ? ours / base : 0;
        state.counters["lost"] = static_cast<double>(sent - got);
        std::printf(
            "one sender (best of %d): dlk %.0f msg/s | raw libdbus with 100 us pause "
            "%.0f msg/s | ratio %.3f | received %ld of %ld\n",
            rounds, ours, base, base > 0 ? ours / base : 0, got, sent);
    }
}
BENCHMARK(BM_OneSender)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FourSendersOneReceiver(benchmark::State& state) {
    const long n = 20000;
    for (auto _ : state) {
        PrivateBus bus;
        auto sink = start({"sink", "quorvia.dlk.player"});
        const char* names[] = {"quorvia.dlk.alarm", "quorvia.dlk.call", "quorvia.dlk.voice_engine",
                               "quorvia.dlk.config"};
        std::vector<std::unique_ptr<ChildProcess>> srcs;
        for (const char* name : names) {
            srcs.push_back(start({"source", name, "quorvia.dlk.player", std::to_string(n)}));
        }
        double total = 0;
        for (auto& s : srcs) total += s ? result(*s)["rate"] : 0;
        long got = sink ? countOf(*sink, 4 * n) : 0;
        state.SetIterationTime(1);
        state.counters["senders_msg_per_s"] = total;
        state.counters["received"] = static_cast<double>(got);
        state.counters["lost"] = static_cast<double>(4 * n - got);
        std::printf("four senders: %.0f msg/s together | received %ld of %ld\n", total, got, 4 * n);
    }
}
BENCHMARK(BM_FourSendersOneReceiver)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
    for (auto _ : state) {
        PrivateBus bus;
        auto idle = start({"idle", "quorvia.dlk.player"});
        auto bare = start({"bareloop"});
        if (!idle || !bare) {
            state.SkipWithError("helpers did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The module's loop thread is its main thread (tid == pid); the rest
        // of the process is mostly the log output thread.
        const double i0 = cpuSeconds(idle->pid()), b0 = cpuSeconds(bare->pid());
        const double l0 = cpuSeconds(idle->pid(), idle->pid());
        const double seconds = 10;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double i1 = cpuSeconds(idle->pid()), b1 = cpuSeconds(bare->pid());
        const double l1 = cpuSeconds(idle->pid(), idle->pid());
        const double ours = (i1 - i0) / seconds, base = (b1 - b0) / seconds;
        const double loop = (l1 - l0) / seconds;
        state.SetIterationTime(seconds);
        state.counters["dlk_cpu_s_per_s"] = ours;
        state.counters["bare_cpu_s_per_s"] = base;
        state.counters["dlk_loop_thread_cpu_s_per_s"] = loop;
        state.counters["ratio"] = base > 0 ? ours / base : 0;
        state.counters["loop_thread_ratio"] = base > 0 ? loop / base : 0;
        std::printf(
            "idle CPU: dlk module %.4f s/s (its loop thread %.4f) | bare libuv loop %.4f s/s"
            " | ratio %.2f (loop thread %.2f)\n",
            ours, loop, base, base > 0 ? ours / base : 0, base > 0 ? loop / base : 0);
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
