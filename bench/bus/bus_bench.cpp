// The bus engine against what a module could use instead, measured in the
// same run on a private bus:
//  - round trips between two modules: the library in its paced mode (1 ms
//    idle sleep per turn) and its event-driven mode, beside a blocking
//    libdbus pair and a blocking sd-bus pair;
//  - one sender and four senders into one receiver, counted at the receiver
//    (first to last arrival): the library in both modes (every send pauses
//    100 us), libdbus with the same pause, unpaced libdbus and unpaced sd-bus;
//  - the idle cost of a module (CPU and wake-ups, summed over all threads)
//    beside a bare libuv loop paced like the library, a libuv loop that
//    blocks, and idle libdbus and sd-bus peers;
//  - start-up: DBusWithLibuvInit from call to return, and fork to bus name
//    owned with the load time apart, beside a plain libdbus program doing
//    the same join (the same 24 GetNameOwner calls, pipelined).
// Every figure is printed beside its baselines with the ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

using Env = std::vector<std::string>;
// Both modes run the same helper program; only this environment entry, in microseconds, tells them
// apart.
const Env kPaced{"DLK_BENCH_IDLE_SLEEP_US=1000"};
const Env kEvent{"DLK_BENCH_IDLE_SLEEP_US=0"};

// Starts a helper and waits for its READY line, so a peer started afterwards finds it set up. The
// executable goes in front as the first argument. A helper that does not report gives null, which
// callers have to check before use.
std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const Env& env = {},
                                    const char* exe = DLK_BENCH_MODULE) {
    args.insert(args.begin(), exe);
    auto c = std::make_unique<ChildProcess>(args, env);
    if (!c->expect("READY")) return nullptr;
    return c;
}

// "RESULT a=1 b=2" -> {a:1, b:2}
std::map<std::string, double> parse(const std::string& line) {
    // substr(7) drops "RESULT " with its blank. Words without '=' are skipped, and a repeated key
    // keeps its last value.
    std::map<std::string, double> out;
    std::istringstream in(line.substr(7));
    std::string kv;
    while (in >> kv) {
        auto eq = kv.find('=');
        if (eq != std::string::npos) out[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
    }
    return out;
}

// No line within the wait gives an empty map. Looking up a figure in it with operator[] then
// yields 0 rather than an error, so a failed run prints zeros.
std::map<std::string, double> result(ChildProcess& c, int waitMs = 120000) {
    auto line = c.expect("RESULT", waitMs);
    return line ? parse(*line) : std::map<std::string, double>{};
}

// A baseline of 0, as left by a run without a result, gives 0 instead of a division by zero.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// ---- round trips -----------------------------------------------------------

struct Pair {
    const char* label;
    const char* echoRole;
    const char* pingRole;
    Env env;
};

void BM_RoundTrip(benchmark::State& state) {
    const long n = 3000;
    // The order is fixed: the code below reads got[0] to got[3] by position, with entry 2 as the
    // libdbus baseline.
    const Pair pairs[] = {
        {"dlk paced", "echo", "ping", kPaced},
        {"dlk event", "echo", "ping", kEvent},
        {"libdbus blocking", "rawecho", "rawping", {}},
        {"sd-bus blocking", "sdecho", "sdping", {}},
    };
    for (auto _ : state) {
        std::vector<std::map<std::string, double>> got;
        for (const Pair& p : pairs) {
            // A bus of its own for each pair lets all four use the same two names and keeps
            // earlier peers out of the measurement. It is declared before the processes, so they
            // are destroyed first and the bus last.
            PrivateBus bus;
            auto echo = start({p.echoRole, "quorvia.dlk.player"}, p.env);
            auto ping = start(
                {p.pingRole, "quorvia.dlk.alarm", "quorvia.dlk.player", std::to_string(n)}, p.env);
            // A failed pair still adds an entry, an empty one, because the results are matched to
            // pairs by index.
            got.push_back(echo && ping ? result(*ping) : std::map<std::string, double>{});
        }
        // Manual timing needs some value for each iteration. This 1 is not a measurement; the
        // figures are in the printout and the counters.
        state.SetIterationTime(1);
        const double rawP50 = got[2]["p50"], rawP99 = got[2]["p99"];
        std::printf("round trip (%ld each), us:\n", n);
        for (size_t i = 0; i < got.size(); ++i) {
            std::printf("  %-17s p50 %7.1f  p99 %7.1f  | vs libdbus p50 x%.2f p99 x%.2f\n",
                        pairs[i].label, got[i]["p50"], got[i]["p99"], ratio(got[i]["p50"], rawP50),
                        ratio(got[i]["p99"], rawP99));
        }
        state.counters["paced_p50_us"] = got[0]["p50"];
        state.counters["event_p50_us"] = got[1]["p50"];
        state.counters["event_p99_us"] = got[1]["p99"];
        state.counters["libdbus_p50_us"] = rawP50;
        state.counters["sdbus_p50_us"] = got[3]["p50"];
        state.counters["event_vs_libdbus_p50"] = ratio(got[1]["p50"], rawP50);
        state.counters["paced_vs_libdbus_p50"] = ratio(got[0]["p50"], rawP50);
    }
}
// One iteration is forced because the body already does the repetition itself, with 3000 round
// trips for each pair; otherwise the library would choose the count from the reported time.
BENCHMARK(BM_RoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- throughput, counted at the receiver ---------------------------------

struct Flow {
    const char* label;
    const char* sinkRole;
    const char* sourceRole;
    const char* pauseUs;  // for raw and sd-bus sources
    Env env;
};

// throughput reads the results by position: 0 and 1 are the library's two modes, 2 and 3 the
// libdbus baselines, 4 is sd-bus. A new flow belongs at the end, or those indices have to move
// with it.
const Flow kFlows[] = {
    {"dlk paced", "sink", "source", "0", kPaced},
    {"dlk event", "sink", "source", "0", kEvent},
    {"libdbus, 100 us pause", "rawsink", "rawsource", "100", {}},
    {"libdbus unpaced", "rawsink", "rawsource", "0", {}},
    {"sd-bus unpaced", "sdsink", "sdsource", "0", {}},
};

// Arrivals at the sink once `expected` came or the count stopped growing:
// {count, span in us}.
std::pair<long, double> arrivals(ChildProcess& sink, long expected) {
    long last = -1;
    double span = 0;
    // The count has to stay the same for 20 polls in a row, 100 ms apart, so about two seconds
    // without an arrival end the wait. Any growth starts the 20 again, which lets a slow receiver
    // work off its backlog.
    for (int stable = 0; stable < 20;) {
        // The reply is "COUNT <count> <span>"; substr(6) drops the word and its blank.
        std::istringstream in(sink.ask("count", "COUNT").substr(6));
        long count = 0;
        in >> count >> span;
        // Full delivery returns at once, without the two quiet seconds that a run with losses has
        // to wait out.
        if (count >= expected) return {count, span};
        stable = count == last ? stable + 1 : 0;
        last = count;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {last, span};
}

// Runs `senders` sources of one flow into its sink: the receiver's rate
// (msg/s) and the messages lost.
std::pair<double, long> runFlow(const Flow& f, int senders, long n) {
    // Each sender needs a bus name of its own, so `senders` may be at most the four names listed
    // here.
    static const char* const names[] = {"quorvia.dlk.alarm", "quorvia.dlk.call",
                                        "quorvia.dlk.voice_engine", "quorvia.dlk.config"};
    // Locals are destroyed in reverse order: the sources go first, then the sink, and the bus
    // last.
    PrivateBus bus;
    auto sink = start({f.sinkRole, "quorvia.dlk.player"}, f.env);
    if (!sink) return {0, 0};
    std::vector<std::unique_ptr<ChildProcess>> srcs;
    for (int i = 0; i < senders; ++i) {
        srcs.push_back(start(
            {f.sourceRole, names[i], "quorvia.dlk.player", std::to_string(n), f.pauseUs}, f.env));
        if (!srcs.back()) return {0, 0};
    }
    // The sources are told to go only after each has reported READY, so their sending overlaps and
    // process start-up stays out of the rate.
    for (auto& s : srcs) s->send("go");
    // The figures are dropped; this only waits for the sources to finish. Polling the sink earlier
    // could mistake a pause in sending for the end of the flow.
    for (auto& s : srcs) result(*s);
    const long expected = senders * n;
    auto [got, spanUs] = arrivals(*sink, expected);
    // The span runs from the first arrival to the last, so it covers one interval fewer than there
    // are messages: 8000 arrivals over 2 s are 7999 / 2 = 3999.5 msg/s. A span of 0 gives rate 0.
    const double rate = spanUs > 0 ? static_cast<double>(got - 1) / (spanUs / 1e6) : 0;
    return {rate, expected - got};
}

void throughput(benchmark::State& state, int senders, long n) {
    for (auto _ : state) {
        std::vector<std::pair<double, long>> got;
        for (const Flow& f : kFlows) got.push_back(runFlow(f, senders, n));
        state.SetIterationTime(1);
        // The two libdbus flows are the baselines: one pauses like the library's send, the other
        // shows what the bus does without a pause.
        const double paced = got[2].first, unpaced = got[3].first;
        std::printf("%d sender(s) x %ld messages, received per second at the receiver:\n", senders,
                    n);
        for (size_t i = 0; i < got.size(); ++i) {
            std::printf(
                "  %-22s %9.0f msg/s  lost %ld | vs libdbus 100 us pause x%.3f, vs unpaced "
                "libdbus x%.3f\n",
                kFlows[i].label, got[i].first, got[i].second, ratio(got[i].first, paced),
                ratio(got[i].first, unpaced));
        }
        state.counters["paced_msg_per_s"] = got[0].first;
        state.counters["event_msg_per_s"] = got[1].first;
        state.counters["libdbus_pause_msg_per_s"] = paced;
        state.counters["libdbus_msg_per_s"] = unpaced;
        state.counters["sdbus_msg_per_s"] = got[4].first;
        state.counters["event_vs_libdbus_pause"] = ratio(got[1].first, paced);
        // Losses are added up over all flows, so a nonzero counter does not say which one lost
        // messages; the printed lines do.
        long lost = 0;
        for (auto& g : got) lost += g.second;
        state.counters["lost"] = static_cast<double>(lost);
    }
}

void BM_OneSender(benchmark::State& state) { throughput(state, 1, 8000); }
BENCHMARK(BM_OneSender)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FourSendersOneReceiver(benchmark::State& state) { throughput(state, 4, 10000); }
BENCHMARK(BM_FourSendersOneReceiver)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- idle cost --------------------------------------------------------------

// CPU seconds and context switches (voluntary + involuntary: every time a
// thread went to sleep or was put aside) summed over all threads of a process.
struct Cost {
    // Both fields are totals since the threads began, so only the difference between two readings
    // is meaningful.
    double cpu = 0;
    long long switches = 0;
};

// Adds up the threads listed under /proc/<pid>/task at the time of the call. A process that cannot
// be opened gives a zero cost.
Cost costOf(pid_t pid) {
    Cost c;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    if (d == nullptr) return c;
    while (dirent* e = readdir(d)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (e->d_name[0] == '.') continue;
        const std::string dir = task + "/" + e->d_name;
        std::ifstream stat(dir + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field of stat is the thread's name in parentheses, which may itself hold
        // blanks and ')'. Searching for the last ')' finds its real end, and two characters
        // further on field 3 begins.
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        std::string f;
        unsigned long long ut = 0, st = 0;
        // Counting starts at 3 to match the field numbers of proc(5), where 14 is user time and 15
        // system time, both in clock ticks.
        for (int i = 3; i <= 15 && rest >> f; ++i) {
            if (i == 14) ut = std::stoull(f);
            if (i == 15) st = std::stoull(f);
        }
        // schedstat's first field is the time on a CPU in nanoseconds; the
        // clock ticks of stat (10 ms) are too coarse for an idle process.
        std::ifstream sched(dir + "/schedstat");
        unsigned long long ns = 0;
        // Without a readable schedstat the ticks are used instead: at 100 ticks per second, 150
        // ticks count as 1.5 s.
        if (sched >> ns) {
            c.cpu += static_cast<double>(ns) / 1e9;
        } else {
            c.cpu += static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind with position 0 matches only at the start of the line, so "nonvoluntary..." is
            // not caught by the first test and needs its own.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                c.switches += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
    }
    closedir(d);
    return c;
}

void BM_IdleCost(benchmark::State& state) {
    struct Peer {
        const char* label;
        std::vector<std::string> args;
        Env env;
    };
    // All peers run at once on one bus, so those that join it have different names. The order
    // matters, since cpu[] and wakes[] are read by index below.
    const Peer peers[] = {
        {"dlk paced", {"idle", "quorvia.dlk.player"}, kPaced},
        {"dlk event", {"idle", "quorvia.dlk.alarm"}, kEvent},
        {"libuv, 1 ms idle sleep", {"bareloop"}, {}},
        {"libuv blocking", {"blockloop"}, {}},
        {"libdbus blocking", {"rawidle", "quorvia.dlk.call"}, {}},
        {"sd-bus blocking", {"sdidle", "quorvia.dlk.ota"}, {}},
    };
    for (auto _ : state) {
        PrivateBus bus;
        std::vector<std::unique_ptr<ChildProcess>> procs;
        for (const Peer& p : peers) {
            procs.push_back(start(p.args, p.env));
            if (!procs.back()) {
                state.SkipWithError("helpers did not start");
                return;
            }
        }
        // Lets the work of starting up die down, so that it does not count as idle cost.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::vector<Cost> before, after;
        // Both rounds of readings visit the processes in the same order, so each one's window is
        // close to the same ten seconds.
        for (auto& p : procs) before.push_back(costOf(p->pid()));
        const double seconds = 10;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        for (auto& p : procs) after.push_back(costOf(p->pid()));
        state.SetIterationTime(seconds);
        std::printf("idle cost over %.0f s, all threads of each process:\n", seconds);
        std::vector<double> cpu, wakes;
        for (size_t i = 0; i < procs.size(); ++i) {
            // CPU seconds per second of wall time: 0.05 s used over 10 s is 0.005 of a core.
            cpu.push_back((after[i].cpu - before[i].cpu) / seconds);
            wakes.push_back(static_cast<double>(after[i].switches - before[i].switches) / seconds);
            std::printf("  %-23s %7.4f of a core  %8.1f wake-ups/s\n", peers[i].label, cpu[i],
                        wakes[i]);
        }
        std::printf("  dlk event vs dlk paced: CPU x%.3f, wake-ups x%.4f\n", ratio(cpu[1], cpu[0]),
                    ratio(wakes[1], wakes[0]));
        state.counters["paced_cpu"] = cpu[0];
        state.counters["event_cpu"] = cpu[1];
        state.counters["paced_wakeups_per_s"] = wakes[0];
        state.counters["event_wakeups_per_s"] = wakes[1];
        state.counters["libuv_paced_wakeups_per_s"] = wakes[2];
        state.counters["libuv_blocking_wakeups_per_s"] = wakes[3];
        state.counters["libdbus_wakeups_per_s"] = wakes[4];
        state.counters["sdbus_wakeups_per_s"] = wakes[5];
    }
}
BENCHMARK(BM_IdleCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- start-up ---------------------------------------------------------------

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is formed in 64 bits even where
    // time_t is narrower.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Each sample is a new process. The time is taken just before the fork and passed in the
// environment; CLOCK_MONOTONIC is common to the processes of one machine, so readings from parent
// and child can be compared. The child object is gone on return, before the next run asks for the
// same bus name.
std::map<std::string, double> startOnce(const char* exe) {
    const std::string spawn = "DLK_BENCH_SPAWN_NS=" + std::to_string(monotonicNs());
    ChildProcess c({exe, "quorvia.dlk.player"}, {spawn});
    return result(c, 30000);
}

// Takes a copy, so sorting leaves the caller's samples in order. With 41 samples it returns v[20],
// the middle one; an even number gives the upper of the two middle values.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_StartUp(benchmark::State& state) {
    const int runs = 41;
    for (auto _ : state) {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array, and
        // `dir` points into it.
        char tmpl[] = "/tmp/dlk-bench-start-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        const std::string oldCwd = std::filesystem::current_path().string();
        if (dir != nullptr && chdir(dir) != 0) dir = nullptr;  // the module's log file goes here
        PrivateBus bus;
        // Samples are collected by the key the helper printed. A run without a result adds
        // nothing, so a vector may hold fewer than 41 values.
        std::map<std::string, std::vector<double>> dlk, plain;
        for (int i = 0; i < runs; ++i) {  // interleaved: both see the same machine
            for (auto& [k, v] : startOnce(DLK_BENCH_STARTUP)) dlk[k].push_back(v);
            for (auto& [k, v] : startOnce(DLK_BENCH_PLAIN_JOIN)) plain[k].push_back(v);
        }
        if (dir != nullptr) {
            (void)chdir(oldCwd.c_str());
            // The old working directory is restored first, so the process is not left standing in
            // a directory that no longer exists.
            std::string rm = std::string("rm -rf ") + dir;
            (void)std::system(rm.c_str());
        }
        state.SetIterationTime(1);
        // The medians are taken separately for each figure, so init, load and owned may come from
        // different runs and need not add up. A key that was never reported gives an empty vector
        // and so 0.
        const double init = median(dlk["init_us"]), join = median(plain["init_us"]);
        const double load = median(dlk["load_us"]), plainLoad = median(plain["load_us"]);
        const double owned = median(dlk["owned_us"]), plainOwned = median(plain["owned_us"]);
        std::printf("start-up, median of %d, us:\n", runs);
        std::printf(
            "  DBusWithLibuvInit call to return %8.0f | plain libdbus join %8.0f | "
            "difference %+.0f | ratio %.2f\n",
            init, join, init - join, ratio(init, join));
        std::printf(
            "  fork to main (loading)           %8.0f | plain libdbus      %8.0f | "
            "difference %+.0f\n",
            load, plainLoad, load - plainLoad);
        std::printf(
            "  fork to bus name owned           %8.0f | plain libdbus      %8.0f | "
            "ratio %.2f\n",
            owned, plainOwned, ratio(owned, plainOwned));
        state.counters["init_us"] = init;
        state.counters["join_us"] = join;
        state.counters["init_minus_join_us"] = init - join;
        state.counters["load_us"] = load;
        state.counters["plain_load_us"] = plainLoad;
        state.counters["owned_us"] = owned;
        state.counters["plain_owned_us"] = plainOwned;
    }
}
// The single iteration already holds 41 starts of each program, 82 processes in all.
BENCHMARK(BM_StartUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
