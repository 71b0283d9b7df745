// The alarm table against a list that is fully re-sorted after every add and
// every re-schedule (a linked list with a stable merge sort and an id hash),
// side by side at the same sizes, plus the idle tick.
//
// Each operation is measured in a table that already holds N alarms with
// fire times spread over a day; the figures are per operation. The ratio
// (list / table) is printed at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Framework/Timer/alarm_clock.h"
#include "Framework/Timer/alarm_service.h"
#include "Framework/Timer/alarm_table.h"
#include "dlk_timer.h"

namespace {

using dlk::timer::Alarm;
using dlk::timer::AlarmTable;

constexpr time_t kBase = 1'800'000'000;
constexpr int kBatch = 100;

// ---- the baseline: every add and re-schedule re-sorts the whole list -------
class ResortedList {
public:
    struct Item {
        uint32_t id;
        time_t timestamp;
        int priority;
    };
    void add(const Item& item) {
        order_.push_back(item);
        byId_[item.id] = std::prev(order_.end());
        sort();
    }
    // Bulk load for set-up: one sort at the end.
    void load(const std::vector<Item>& items) {
        append(items);
        sort();
    }
    // Set-up for removals, which do not depend on the order.
    void append(const std::vector<Item>& items) {
        for (const auto& item : items) {
            order_.push_back(item);
            byId_[item.id] = std::prev(order_.end());
        }
    }
    bool remove(uint32_t id) {
        auto it = byId_.find(id);
        if (it == byId_.end()) return false;
        order_.erase(it->second);
        byId_.erase(it);
        return true;
    }
    void rescheduleHead(time_t timestamp) {
        order_.front().timestamp = timestamp;
        sort();
    }
    const Item& head() const { return order_.front(); }

private:
    void sort() {
        order_.sort([](const Item& a, const Item& b) {
            const auto d = static_cast<int32_t>(static_cast<uint32_t>(a.timestamp) -
                                                static_cast<uint32_t>(b.timestamp));
            if (d != 0) return d < 0;
            return a.priority > b.priority;
        });
    }
    std::list<Item> order_;
    std::unordered_map<uint32_t, std::list<Item>::iterator> byId_;
};

struct Spread {
    std::mt19937 rng{42};
    time_t timestamp() { return kBase + static_cast<time_t>(rng() % 86400); }
    int priority() { return static_cast<int>(rng() % 4); }
};

std::unique_ptr<Alarm> makeAlarm(uint32_t id, time_t timestamp, int priority) {
    auto alarm = std::make_unique<Alarm>();
    alarm->item.timerId = id;
    alarm->item.timestamp = timestamp;
    alarm->item.priority = priority;
    alarm->item.repMode = REPEAT_MODE_NONE;
    return alarm;
}

void fillOurs(AlarmTable& table, int n, Spread& spread) {
    for (int i = 1; i <= n; ++i)
        table.add(makeAlarm(static_cast<uint32_t>(i), spread.timestamp(), spread.priority()));
}

void fillBaseline(ResortedList& list, int n, Spread& spread) {
    std::vector<ResortedList::Item> items;
    for (int i = 1; i <= n; ++i)
        items.push_back({static_cast<uint32_t>(i), spread.timestamp(), spread.priority()});
    list.load(items);
}

void perOp(benchmark::State& state, int ops) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ops);
}

// ---- add -------------------------------------------------------------------
void addOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    AlarmTable table;
    fillOurs(table, n, spread);
    uint32_t next = static_cast<uint32_t>(n) + 1;
    for (auto _ : state) {
        const uint32_t first = next;
        for (int i = 0; i < kBatch; ++i)
            table.add(makeAlarm(next++, spread.timestamp(), spread.priority()));
        state.PauseTiming();
        for (uint32_t id = first; id < next; ++id) table.removeById(id);
        state.ResumeTiming();
    }
    perOp(state, kBatch);
}

void addBaseline(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    ResortedList list;
    fillBaseline(list, n, spread);
    uint32_t next = static_cast<uint32_t>(n) + 1;
    for (auto _ : state) {
        const uint32_t first = next;
        for (int i = 0; i < kBatch; ++i) list.add({next++, spread.timestamp(), spread.priority()});
        state.PauseTiming();
        for (uint32_t id = first; id < next; ++id) list.remove(id);
        state.ResumeTiming();
    }
    perOp(state, kBatch);
}

// ---- remove ----------------------------------------------------------------
void removeOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    AlarmTable table;
    fillOurs(table, n, spread);
    uint32_t next = static_cast<uint32_t>(n) + 1;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t first = next;
        for (int i = 0; i < kBatch; ++i)
            table.add(makeAlarm(next++, spread.timestamp(), spread.priority()));
        state.ResumeTiming();
        for (uint32_t id = first; id < next; ++id) benchmark::DoNotOptimize(table.removeById(id));
    }
    perOp(state, kBatch);
}

void removeBaseline(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    ResortedList list;
    fillBaseline(list, n, spread);
    uint32_t next = static_cast<uint32_t>(n) + 1;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t first = next;
        std::vector<ResortedList::Item> items;
        for (int i = 0; i < kBatch; ++i) items.push_back({next++, spread.timestamp(), 0});
        list.append(items);
        state.ResumeTiming();
        for (uint32_t id = first; id < next; ++id) benchmark::DoNotOptimize(list.remove(id));
    }
    perOp(state, kBatch);
}

// ---- re-schedule of the head (what the tick does after a firing) -----------
void rescheduleOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    AlarmTable table;
    fillOurs(table, n, spread);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            Alarm* head = table.head();
            table.reschedule(head, head->item.timestamp + 86400);
        }
    }
    perOp(state, kBatch);
}

void rescheduleBaseline(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    ResortedList list;
    fillBaseline(list, n, spread);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) list.rescheduleHead(list.head().timestamp + 86400);
    }
    perOp(state, kBatch);
}

// ---- the idle tick: one clock reading, the lock, one comparison ------------
void noFire(uint32_t, int64_t, void*) {}

void idleTickOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (int i = 0; i < n; ++i)
        AlarmTimerAdd(-1, -1, -1, 1, 0, 0, 0, REPEAT_MODE_EVERY_TIME, &noFire, 0, nullptr, nullptr);
    for (auto _ : state) dlk::timer::tickOnce();
    dlk::timer::resetForTest();
    perOp(state, 1);
}

void idleTickBaseline(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    ResortedList list;
    fillBaseline(list, n, spread);
    std::mutex lock;
    for (auto _ : state) {
        const time_t now = ::time(nullptr);
        std::lock_guard<std::mutex> guard(lock);
        benchmark::DoNotOptimize(list.head().timestamp == now);
    }
    perOp(state, 1);
}

// ---- AlarmTimerAdd end to end (date computation included) ------------------
void alarmTimerAddOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (auto _ : state) {
        for (int i = 0; i < n; ++i)
            AlarmTimerAdd(-1, -1, -1, 8, i % 60, i % 60, 0, REPEAT_MODE_EVERY_DAY, &noFire, i % 4,
                          nullptr, nullptr);
        state.PauseTiming();
        dlk::timer::resetForTest();
        state.ResumeTiming();
    }
    perOp(state, n);
}

// Collects real time per operation of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            const auto suffix = name.find("/iterations:");
            if (suffix != std::string::npos) name.erase(suffix);
            // Real time of one iteration, in ns, over the operations in it.
            const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            times_[name] = ns / perIteration(name);
        }
    }
    void printRatios() const {
        std::printf("\nper operation, fully re-sorted list vs. ordered table:\n");
        for (const auto& [name, ns] : times_) {
            const auto pos = name.find("/baseline/");
            if (pos == std::string::npos) continue;
            std::string ours = name;
            ours.replace(pos, 10, "/ours/");
            auto it = times_.find(ours);
            if (it == times_.end()) continue;
            std::printf("  %-28s list %12.1f ns   table %8.1f ns   ratio %10.1fx\n", ours.c_str(),
                        ns, it->second, ns / it->second);
        }
        for (const auto& [name, ns] : times_) {
            if (name.rfind("AlarmTimerAdd/", 0) == 0 || name.rfind("add/ours/100000", 0) == 0 ||
                name.rfind("idle_tick/ours", 0) == 0)
                std::printf("  %-28s %8.1f ns per operation (target: at most 1000 ns)\n",
                            name.c_str(), ns);
        }
    }

private:
    static double perIteration(const std::string& name) {
        return name.rfind("idle_tick", 0) == 0 ? 1.0
               : name.rfind("AlarmTimerAdd", 0) == 0
                   ? static_cast<double>(std::stoi(name.substr(name.rfind('/') + 1)))
                   : kBatch;
    }
    std::map<std::string, double> times_;
};

void registerAll() {
    using Fn = void (*)(benchmark::State&);
    const struct {
        const char* op;
        Fn ours;
        Fn baseline;
        bool sortsTheList;
    } ops[] = {
        {"add", addOurs, addBaseline, true},
        {"remove", removeOurs, removeBaseline, false},
        {"reschedule", rescheduleOurs, rescheduleBaseline, true},
        {"idle_tick", idleTickOurs, idleTickBaseline, false},
    };
    for (const auto& op : ops) {
        for (int n : {1000, 100000}) {
            benchmark::RegisterBenchmark((std::string(op.op) + "/ours").c_str(), op.ours)
                ->Arg(n)
                ->Unit(benchmark::kNanosecond);
            auto* b = benchmark::RegisterBenchmark((std::string(op.op) + "/baseline").c_str(),
                                                   op.baseline);
            b->Arg(n)->Unit(benchmark::kNanosecond);
            // At 100,000 alarms one list operation sorts the whole list: a
            // few iterations are enough to measure it.
            if (n == 100000 && op.sortsTheList) b->Iterations(2);
        }
    }
    benchmark::RegisterBenchmark("AlarmTimerAdd", alarmTimerAddOurs)
        ->Arg(100000)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
