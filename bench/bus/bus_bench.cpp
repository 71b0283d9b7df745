// The bus engine against what a module could use instead, measured in the
// same run on a private bus:
//  - round trips between two modules: the library in its paced mode (1 ms
//    idle sleep per turn) and its event-driven mode, beside a blocking
//    libdbus pair (with the library's 100 us pause per send and without)
//    and a blocking sd-bus pair;
//  - one sender and four senders into one receiver, counted at the receiver
//    (first to last arrival): the library in both modes (every send pauses
//    100 us), libdbus with the same pause, unpaced libdbus and unpaced sd-bus;
//  - the idle cost of a module (CPU and wake-ups, summed over all threads)
//    beside a bare libuv loop paced like the library, a libuv loop that
//    blocks, and idle libdbus and sd-bus peers;
//  - large messages (64 KiB to the largest text a message may carry): round
//    trips in which the echo answers with the text it got, the library in
//    both modes beside blocking libdbus (with the library's 100 us pause per
//    send and without) and sd-bus, in ms per MiB;
//  - start-up: DBusWithLibuvInit from call to return, and fork to bus name
//    owned with the load time apart, beside a plain libdbus program doing
//    the same join (the same 24 GetNameOwner calls, pipelined).
// Every figure is measured in kReps repetitions, interleaved (each round runs
// every contender once, so all see the same machine), and printed as
// "median [min..max]" beside its baselines; ratios are ratios of medians.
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

constexpr int kReps = 3;

// The spread of one figure over its repetitions.
struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// "median [min..max]" in a field of fixed width.
std::string show(const Spread& s, const char* fmt = "%.1f") {
    char a[32], b[32], c[32], out[112];
    std::snprintf(a, sizeof a, fmt, s.median);
    std::snprintf(b, sizeof b, fmt, s.min);
    std::snprintf(c, sizeof c, fmt, s.max);
    std::snprintf(out, sizeof out, "%8s [%s..%s]", a, b, c);
    return out;
}

// Every value of `key` over the repetitions of one contender.
std::vector<double> column(const std::vector<std::map<std::string, double>>& reps,
                           const char* key) {
    std::vector<double> v;
    for (const auto& r : reps) {
        if (auto it = r.find(key); it != r.end()) v.push_back(it->second);
    }
    return v;
}

// ---- round trips -----------------------------------------------------------

struct Pair {
    const char* label;
    const char* echoRole;
    const char* pingRole;
    Env env;
};

void BM_RoundTrip(benchmark::State& state) {
    const long n = 3000;
    // The library pauses 100 us after every send; libdbus is measured with
    // the same pause (the like-for-like baseline) and without.
    const Pair pairs[] = {
        {"dlk paced", "echo", "ping", kPaced},
        {"dlk event", "echo", "ping", kEvent},
        {"libdbus, 100 us pause", "rawecho", "rawping", {"DLK_BENCH_SEND_PAUSE_US=100"}},
        {"libdbus blocking", "rawecho", "rawping", {}},
        {"sd-bus blocking", "sdecho", "sdping", {}},
    };
    constexpr size_t kPaused = 2, kLibdbus = 3, kSdBus = 4;
    constexpr size_t kPairs = std::size(pairs);
    for (auto _ : state) {
        std::vector<std::map<std::string, double>> got[kPairs];
        for (int rep = 0; rep < kReps; ++rep) {
            for (size_t i = 0; i < kPairs; ++i) {
                const Pair& p = pairs[i];
                PrivateBus bus;
                auto echo = start({p.echoRole, "quorvia.dlk.player"}, p.env);
                auto ping = start(
                    {p.pingRole, "quorvia.dlk.alarm", "quorvia.dlk.player", std::to_string(n)},
                    p.env);
                if (echo && ping) got[i].push_back(result(*ping));
            }
        }
        state.SetIterationTime(1);
        Spread p50[kPairs], p99[kPairs];
        for (size_t i = 0; i < kPairs; ++i) {
            p50[i] = spreadOf(column(got[i], "p50"));
            p99[i] = spreadOf(column(got[i], "p99"));
        }
        std::printf("round trip (%ld each, %d interleaved repetitions), us, median [min..max]:\n",
                    n, kReps);
        for (size_t i = 0; i < kPairs; ++i) {
            std::printf(
                "  %-21s p50 %s  p99 %s | p50 / p99 vs paused libdbus x%.2f / x%.2f, vs "
                "libdbus x%.2f / x%.2f\n",
                pairs[i].label, show(p50[i]).c_str(), show(p99[i]).c_str(),
                ratio(p50[i].median, p50[kPaused].median),
                ratio(p99[i].median, p99[kPaused].median),
                ratio(p50[i].median, p50[kLibdbus].median),
                ratio(p99[i].median, p99[kLibdbus].median));
        }
        state.counters["paced_p50_us"] = p50[0].median;
        state.counters["event_p50_us"] = p50[1].median;
        state.counters["event_p99_us"] = p99[1].median;
        state.counters["paused_libdbus_p50_us"] = p50[kPaused].median;
        state.counters["libdbus_p50_us"] = p50[kLibdbus].median;
        state.counters["sdbus_p50_us"] = p50[kSdBus].median;
        state.counters["event_vs_paused_libdbus_p50"] = ratio(p50[1].median, p50[kPaused].median);
        state.counters["event_vs_libdbus_p50"] = ratio(p50[1].median, p50[kLibdbus].median);
        state.counters["paced_vs_libdbus_p50"] = ratio(p50[0].median, p50[kLibdbus].median);
    }
}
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
    constexpr size_t kFlowCount = std::size(kFlows);
    for (auto _ : state) {
        std::vector<double> rate[kFlowCount];
        long lost[kFlowCount] = {};
        for (int rep = 0; rep < kReps; ++rep) {
            for (size_t i = 0; i < kFlowCount; ++i) {
                auto [r, l] = runFlow(kFlows[i], senders, n);
                rate[i].push_back(r);
                lost[i] += l;
            }
        }
        state.SetIterationTime(1);
        Spread s[kFlowCount];
        for (size_t i = 0; i < kFlowCount; ++i) s[i] = spreadOf(rate[i]);
        const double paced = s[2].median, unpaced = s[3].median;
        std::printf(
            "%d sender(s) x %ld messages, received per second at the receiver (%d interleaved "
            "repetitions, median [min..max], lost summed):\n",
            senders, n, kReps);
        for (size_t i = 0; i < kFlowCount; ++i) {
            std::printf(
                "  %-22s %s msg/s  lost %ld | vs libdbus 100 us pause x%.3f, vs unpaced "
                "libdbus x%.3f\n",
                kFlows[i].label, show(s[i], "%.0f").c_str(), lost[i], ratio(s[i].median, paced),
                ratio(s[i].median, unpaced));
        }
        state.counters["paced_msg_per_s"] = s[0].median;
        state.counters["event_msg_per_s"] = s[1].median;
        state.counters["libdbus_pause_msg_per_s"] = paced;
        state.counters["libdbus_msg_per_s"] = unpaced;
        state.counters["sdbus_msg_per_s"] = s[4].median;
        state.counters["event_vs_libdbus_pause"] = ratio(s[1].median, paced);
        long allLost = 0;
        for (long l : lost) allLost += l;
        state.counters["lost"] = static_cast<double>(allLost);
    }
}

void BM_OneSender(benchmark::State& state) { throughput(state, 1, 5000); }
BENCHMARK(BM_OneSender)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FourSendersOneReceiver(benchmark::State& state) { throughput(state, 4, 5000); }
BENCHMARK(BM_FourSendersOneReceiver)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- large messages --------------------------------------------------------

// Round trips of one text size: ping sends it, echo answers with the text it
// got, so each round trip carries the text twice through the daemon.
void BM_LargeRoundTrip(benchmark::State& state) {
    struct Size {
        const char* label;
        long bytes;
        long trips;
    };
    const Size sizes[] = {
        {"64 KiB", 64 * 1024, 400},
        {"256 KiB", 256 * 1024, 150},
        {"1 MiB", 1024 * 1024, 60},
        {"2 MiB - 1", 0x1FFFFF, 40},  // the largest text a message may carry
    };
    // The library pauses 100 us after every send; libdbus is measured with
    // the same pause (the like-for-like baseline) and without.
    const Pair pairs[] = {
        {"dlk event", "echo", "ping", kEvent},
        {"dlk paced", "echo", "ping", kPaced},
        {"libdbus, 100 us pause", "rawecho", "rawping", {"DLK_BENCH_SEND_PAUSE_US=100"}},
        {"libdbus blocking", "rawecho", "rawping", {}},
        {"sd-bus blocking", "sdecho", "sdping", {}},
    };
    constexpr size_t kPaused = 2, kLibdbus = 3, kSdBus = 4;
    constexpr size_t kPairs = std::size(pairs);
    constexpr size_t kSizes = std::size(sizes);
    for (auto _ : state) {
        // ms per MiB carried one way, from each repetition's median round trip.
        std::vector<double> perMiB[kSizes][kPairs];
        for (int rep = 0; rep < kReps; ++rep) {
            for (size_t s = 0; s < kSizes; ++s) {
                for (size_t i = 0; i < kPairs; ++i) {
                    const Pair& p = pairs[i];
                    Env env = p.env;
                    env.push_back("DLK_BENCH_TEXT_BYTES=" + std::to_string(sizes[s].bytes));
                    PrivateBus bus;
                    auto echo = start({p.echoRole, "quorvia.dlk.player"}, env);
                    auto ping = start({p.pingRole, "quorvia.dlk.alarm", "quorvia.dlk.player",
                                       std::to_string(sizes[s].trips)},
                                      env);
                    if (!echo || !ping) continue;
                    auto r = result(*ping);
                    if (r.count("p50") == 0) continue;
                    const double mib = static_cast<double>(sizes[s].bytes) / (1024.0 * 1024.0);
                    perMiB[s][i].push_back(r["p50"] / 1000.0 / (2 * mib));
                }
            }
        }
        state.SetIterationTime(1);
        std::printf(
            "large messages: round trip (the echo answers with the same text), ms per MiB one "
            "way, from the median round trip; %d interleaved repetitions, median [min..max]:\n",
            kReps);
        for (size_t s = 0; s < kSizes; ++s) {
            Spread sp[kPairs];
            for (size_t i = 0; i < kPairs; ++i) sp[i] = spreadOf(perMiB[s][i]);
            std::printf("  %s (%ld round trips each):\n", sizes[s].label, sizes[s].trips);
            for (size_t i = 0; i < kPairs; ++i) {
                std::printf(
                    "    %-21s %s ms/MiB | vs paused libdbus x%.2f, vs libdbus x%.2f, vs sd-bus "
                    "x%.2f\n",
                    pairs[i].label, show(sp[i], "%.2f").c_str(),
                    ratio(sp[i].median, sp[kPaused].median),
                    ratio(sp[i].median, sp[kLibdbus].median),
                    ratio(sp[i].median, sp[kSdBus].median));
            }
            const std::string key = std::to_string(sizes[s].bytes / 1024) + "KiB";
            state.counters["event_vs_paused_libdbus_" + key] =
                ratio(sp[0].median, sp[kPaused].median);
            state.counters["event_vs_libdbus_" + key] = ratio(sp[0].median, sp[kLibdbus].median);
            state.counters["event_ms_per_MiB_" + key] = sp[0].median;
        }
    }
}
BENCHMARK(BM_LargeRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // kReps consecutive windows over the same processes, which all idle
        // side by side: each window is one repetition for every peer.
        const double seconds = 4;
        const size_t count = procs.size();
        std::vector<std::vector<double>> cpu(count), wakes(count);
        for (int rep = 0; rep < kReps; ++rep) {
            std::vector<Cost> before, after;
            for (auto& p : procs) before.push_back(costOf(p->pid()));
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            for (auto& p : procs) after.push_back(costOf(p->pid()));
            for (size_t i = 0; i < count; ++i) {
                cpu[i].push_back((after[i].cpu - before[i].cpu) / seconds);
                wakes[i].push_back(static_cast<double>(after[i].switches - before[i].switches) /
                                   seconds);
            }
        }
        state.SetIterationTime(seconds * kReps);
        std::printf(
            "idle cost, %d windows of %.0f s, all threads of each process, median [min..max]:\n",
            kReps, seconds);
        std::vector<Spread> c(count), w(count);
        for (size_t i = 0; i < count; ++i) {
            c[i] = spreadOf(cpu[i]);
            w[i] = spreadOf(wakes[i]);
            std::printf("  %-23s %s of a core  %s wake-ups/s\n", peers[i].label,
                        show(c[i], "%.4f").c_str(), show(w[i]).c_str());
        }
        std::printf("  dlk event vs dlk paced: CPU x%.3f, wake-ups x%.4f\n",
                    ratio(c[1].median, c[0].median), ratio(w[1].median, w[0].median));
        state.counters["paced_cpu"] = c[0].median;
        state.counters["event_cpu"] = c[1].median;
        state.counters["paced_wakeups_per_s"] = w[0].median;
        state.counters["event_wakeups_per_s"] = w[1].median;
        state.counters["libuv_paced_wakeups_per_s"] = w[2].median;
        state.counters["libuv_blocking_wakeups_per_s"] = w[3].median;
        state.counters["libdbus_wakeups_per_s"] = w[4].median;
        state.counters["sdbus_wakeups_per_s"] = w[5].median;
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

double median(std::vector<double> v) { return spreadOf(std::move(v)).median; }

void BM_StartUp(benchmark::State& state) {
    const int runs = 41;
    for (auto _ : state) {
        char tmpl[] = "/tmp/dlk-bench-start-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        const std::string oldCwd = std::filesystem::current_path().string();
        if (dir != nullptr && chdir(dir) != 0) dir = nullptr;  // the module's log file goes here
        PrivateBus bus;
        std::map<std::string, std::vector<double>> dlk, plain;
        for (int i = 0; i < runs; ++i) {  // interleaved: both see the same machine
            for (auto& [k, v] : startOnce(DLK_BENCH_STARTUP)) dlk[k].push_back(v);
            for (auto& [k, v] : startOnce(DLK_BENCH_PLAIN_JOIN)) plain[k].push_back(v);
        }
        if (dir != nullptr) {
            (void)chdir(oldCwd.c_str());
            std::string rm = std::string("rm -rf ") + dir;
            (void)std::system(rm.c_str());
        }
        state.SetIterationTime(1);
        const double init = median(dlk["init_us"]), join = median(plain["init_us"]);
        const double load = median(dlk["load_us"]), plainLoad = median(plain["load_us"]);
        const double owned = median(dlk["owned_us"]), plainOwned = median(plain["owned_us"]);
        std::printf("start-up, %d interleaved runs, us, median [min..max]:\n", runs);
        std::printf(
            "  DBusWithLibuvInit call to return %s | plain libdbus join %s | "
            "difference of medians %+.0f | ratio %.2f\n",
            show(spreadOf(dlk["init_us"]), "%.0f").c_str(),
            show(spreadOf(plain["init_us"]), "%.0f").c_str(), init - join, ratio(init, join));
        std::printf(
            "  fork to main (loading)           %s | plain libdbus      %s | "
            "difference of medians %+.0f\n",
            show(spreadOf(dlk["load_us"]), "%.0f").c_str(),
            show(spreadOf(plain["load_us"]), "%.0f").c_str(), load - plainLoad);
        std::printf(
            "  fork to bus name owned           %s | plain libdbus      %s | "
            "ratio %.2f\n",
            show(spreadOf(dlk["owned_us"]), "%.0f").c_str(),
            show(spreadOf(plain["owned_us"]), "%.0f").c_str(), ratio(owned, plainOwned));
        state.counters["init_us"] = init;
        state.counters["join_us"] = join;
        state.counters["init_minus_join_us"] = init - join;
        state.counters["load_us"] = load;
        state.counters["plain_load_us"] = plainLoad;
        state.counters["owned_us"] = owned;
        state.counters["plain_owned_us"] = plainOwned;
    }
}
BENCHMARK(BM_StartUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
