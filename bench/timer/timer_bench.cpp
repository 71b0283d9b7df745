// The alarm service side by side with two baselines, at the same sizes:
//  - "list": the fully re-sorted list (a linked list with a stable merge
//    sort after every add and every re-schedule, and an id hash);
//  - "multimap": what a developer would write by hand, a std::multimap keyed
//    by (fire time, priority) with an id hash into it, under a mutex.
// Ours is measured twice: "ours" is the internal table alone, "public" the
// exported calls (AlarmTimerAdd with its date computation, AlarmTimerRemove,
// the tick firing and re-scheduling alarms); the multimap's add computes its
// fire time with mktime too, so "public" and "multimap+mktime" do the same
// work.
//
// Each operation is measured in a table that already holds N alarms with
// fire times spread over a day; the figures are per operation. The ratios
// are printed at the end of the run.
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

// ---- the developer's pick: a multimap with an id index, under a mutex ----
class MultimapAlarms {
public:
    struct Key {
        time_t timestamp;
        int negPriority;  // higher priority first
        bool operator<(const Key& o) const {
            return timestamp != o.timestamp ? timestamp < o.timestamp : negPriority < o.negPriority;
        }
    };
    using Map = std::multimap<Key, uint32_t>;
    void add(uint32_t id, time_t timestamp, int priority) {
        std::lock_guard<std::mutex> guard(lock_);
        byId_[id] = order_.emplace(Key{timestamp, -priority}, id);
    }
    bool remove(uint32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byId_.find(id);
        if (it == byId_.end()) return false;
        order_.erase(it->second);
        byId_.erase(it);
        return true;
    }
    void rescheduleHead(time_t delta) {
        std::lock_guard<std::mutex> guard(lock_);
        auto node = order_.extract(order_.begin());
        node.key().timestamp += delta;
        byId_[node.mapped()] = order_.insert(std::move(node));
    }
    bool headDue(time_t now) {
        std::lock_guard<std::mutex> guard(lock_);
        return !order_.empty() && order_.begin()->first.timestamp <= now;
    }

private:
    std::mutex lock_;
    Map order_;
    std::unordered_map<uint32_t, Map::iterator> byId_;
};

// The fire time of a daily alarm at a time of day, as a hand-written
// scheduler would compute it: today at that time, converted by mktime.
time_t dailyAt(int secondOfDay) {
    const time_t now = ::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    t.tm_hour = secondOfDay / 3600;
    t.tm_min = secondOfDay / 60 % 60;
    t.tm_sec = secondOfDay % 60;
    t.tm_isdst = -1;
    time_t at = ::mktime(&t);
    if (at < now) at += 86400;
    return at;
}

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

void perOp(benchmark::State& state, int ops) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ops);
}

// ---- add, remove and re-schedule of the head, on each of the three stores --
// One face for the three: fill (set-up of N alarms), add (the measured add),
// stage (set-up of alarms for a measured removal, with no cost the removal
// would not have), remove, and rescheduleHead (what the tick does after a
// firing).
struct OurTable {
    AlarmTable table;
    void fill(int n, Spread& spread) {
        for (int i = 1; i <= n; ++i)
            add(static_cast<uint32_t>(i), spread.timestamp(), spread.priority());
    }
    void add(uint32_t id, time_t timestamp, int priority) {
        table.add(makeAlarm(id, timestamp, priority));
    }
    void stage(uint32_t id, time_t timestamp, int priority) { add(id, timestamp, priority); }
    bool remove(uint32_t id) { return table.removeById(id) != nullptr; }
    void rescheduleHead(time_t delta) {
        Alarm* head = table.head();
        table.reschedule(head, head->item.timestamp + delta);
    }
};

struct ListStore {
    ResortedList list;
    void fill(int n, Spread& spread) {
        std::vector<ResortedList::Item> items;
        for (int i = 1; i <= n; ++i)
            items.push_back({static_cast<uint32_t>(i), spread.timestamp(), spread.priority()});
        list.load(items);
    }
    void add(uint32_t id, time_t timestamp, int priority) { list.add({id, timestamp, priority}); }
    void stage(uint32_t id, time_t timestamp, int priority) {
        list.append({{id, timestamp, priority}});
    }
    bool remove(uint32_t id) { return list.remove(id); }
    void rescheduleHead(time_t delta) { list.rescheduleHead(list.head().timestamp + delta); }
};

struct MultimapStore {
    MultimapAlarms map;
    void fill(int n, Spread& spread) {
        for (int i = 1; i <= n; ++i)
            add(static_cast<uint32_t>(i), spread.timestamp(), spread.priority());
    }
    void add(uint32_t id, time_t timestamp, int priority) { map.add(id, timestamp, priority); }
    void stage(uint32_t id, time_t timestamp, int priority) { add(id, timestamp, priority); }
    bool remove(uint32_t id) { return map.remove(id); }
    void rescheduleHead(time_t delta) { map.rescheduleHead(delta); }
};

template <class Store>
void addTo(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    Store store;
    store.fill(n, spread);
    uint32_t next = static_cast<uint32_t>(n) + 1;
    for (auto _ : state) {
        const uint32_t first = next;
        for (int i = 0; i < kBatch; ++i) store.add(next++, spread.timestamp(), spread.priority());
        state.PauseTiming();
        for (uint32_t id = first; id < next; ++id) store.remove(id);
        state.ResumeTiming();
    }
    perOp(state, kBatch);
}

template <class Store>
void removeFrom(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    Store store;
    store.fill(n, spread);
    uint32_t next = static_cast<uint32_t>(n) + 1;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t first = next;
        for (int i = 0; i < kBatch; ++i) store.stage(next++, spread.timestamp(), spread.priority());
        state.ResumeTiming();
        for (uint32_t id = first; id < next; ++id) benchmark::DoNotOptimize(store.remove(id));
    }
    perOp(state, kBatch);
}

template <class Store>
void rescheduleIn(benchmark::State& state) {
    Spread spread;
    Store store;
    store.fill(static_cast<int>(state.range(0)), spread);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) store.rescheduleHead(86400);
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
    ListStore store;
    store.fill(n, spread);
    ResortedList& list = store.list;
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

void idleTickMultimap(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Spread spread;
    MultimapStore store;
    store.fill(n, spread);
    for (auto _ : state) benchmark::DoNotOptimize(store.map.headDue(::time(nullptr)));
    perOp(state, 1);
}

// ---- the exported calls ------------------------------------------------------
// N daily alarms at spread times of day, added through AlarmTimerAdd.
void fillPublic(int n, Spread& spread) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (int i = 0; i < n; ++i) {
        const int tod = static_cast<int>(spread.rng() % 86400);
        AlarmTimerAdd(-1, -1, -1, tod / 3600, tod / 60 % 60, tod % 60, 0, REPEAT_MODE_EVERY_DAY,
                      &noFire, spread.priority(), nullptr, nullptr);
    }
}

std::vector<int> addBatchPublic(Spread& spread) {
    std::vector<int> ids;
    ids.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        const int tod = static_cast<int>(spread.rng() % 86400);
        ids.push_back(AlarmTimerAdd(-1, -1, -1, tod / 3600, tod / 60 % 60, tod % 60, 0,
                                    REPEAT_MODE_EVERY_DAY, &noFire, spread.priority(), nullptr,
                                    nullptr));
    }
    return ids;
}

void addPublic(benchmark::State& state) {
    Spread spread;
    fillPublic(static_cast<int>(state.range(0)), spread);
    for (auto _ : state) {
        auto ids = addBatchPublic(spread);
        state.PauseTiming();
        for (int id : ids) AlarmTimerRemove(static_cast<uint32_t>(id));
        state.ResumeTiming();
    }
    dlk::timer::resetForTest();
    perOp(state, kBatch);
}

void addMultimapWithMktime(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The same keys as addPublic's, drawn in the same order from the same
    // seed: the table holds daily fire times over the next day, and the
    // measured adds land among them, as ours do.
    Spread spread;
    MultimapAlarms map;
    auto addDaily = [&](uint32_t id) {
        const int tod = static_cast<int>(spread.rng() % 86400);
        const int priority = spread.priority();
        map.add(id, dailyAt(tod), priority);
    };
    for (int i = 1; i <= n; ++i) addDaily(static_cast<uint32_t>(i));
    uint32_t next = static_cast<uint32_t>(n) + 1;
    for (auto _ : state) {
        const uint32_t first = next;
        for (int i = 0; i < kBatch; ++i) addDaily(next++);
        state.PauseTiming();
        for (uint32_t id = first; id < next; ++id) map.remove(id);
        state.ResumeTiming();
    }
    perOp(state, kBatch);
}

void removePublic(benchmark::State& state) {
    Spread spread;
    fillPublic(static_cast<int>(state.range(0)), spread);
    for (auto _ : state) {
        state.PauseTiming();
        auto ids = addBatchPublic(spread);
        state.ResumeTiming();
        for (int id : ids) benchmark::DoNotOptimize(AlarmTimerRemove(static_cast<uint32_t>(id)));
    }
    dlk::timer::resetForTest();
    perOp(state, kBatch);
}

// The tick firing alarms: the test clock walks from one fire second to the
// next, so every tick fires (and re-schedules) the alarms of its second.
int g_fired = 0;

void countFire(uint32_t, int64_t, void*) { ++g_fired; }

void reschedulePublic(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const time_t day0 = (::time(nullptr) / 86400 + 1) * 86400;  // next UTC midnight
    time_t clock = day0 - 1;
    dlk::timer::setClockForTest([&clock] { return static_cast<int64_t>(clock); });
    std::vector<int> seconds;
    for (int i = 0; i < n; ++i) {
        const int tod = static_cast<int>((static_cast<int64_t>(i) * 86400) / n);
        seconds.push_back(tod);
        AlarmTimerAdd(-1, -1, -1, tod / 3600, tod / 60 % 60, tod % 60, 0, REPEAT_MODE_EVERY_DAY,
                      &countFire, 0, nullptr, nullptr);
    }
    g_fired = 0;
    size_t at = 0;
    int64_t lap = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            clock = day0 + lap * 86400 + seconds[at];
            dlk::timer::tickOnce();
            if (++at == seconds.size()) {
                at = 0;
                ++lap;
            }
        }
    }
    state.SetItemsProcessed(g_fired);
    dlk::timer::resetForTest();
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
            // Every benchmark counts its operations as items.
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || rate->second.value <= 0) continue;
            times_[name] = 1e9 / rate->second.value;
        }
    }
    void printRatios() const {
        std::printf(
            "\nper operation, ns (ratio: baseline / ours, above 1 means ours is faster):\n");
        std::printf("  %-22s %12s %12s %12s %12s %10s %10s\n", "operation", "table", "public",
                    "list", "multimap", "list/x", "multimap/x");
        for (const char* op : {"add", "remove", "reschedule", "idle_tick"}) {
            for (const char* n : {"1000", "100000"}) {
                const std::string key = std::string("/") + n;
                const double table = get(std::string(op) + "/ours" + key);
                const double pub = get(std::string(op) + "/public" + key);
                const double list = get(std::string(op) + "/baseline" + key);
                const double multimap = get(std::string(op) + "/multimap" + key);
                const double ours = pub > 0 ? pub : table;
                std::printf("  %-22s %12.1f %12.1f %12.1f %12.1f %9.1fx %9.1fx\n",
                            (std::string(op) + key).c_str(), table, pub, list, multimap,
                            list / ours, multimap / ours);
            }
        }
        for (const char* n : {"1000", "100000"}) {
            const double pub = get(std::string("add/public/") + n);
            const double mm = get(std::string("add/multimap+mktime/") + n);
            std::printf(
                "  add with its date, %-6s AlarmTimerAdd %8.1f ns  multimap+mktime %8.1f ns"
                "  ratio %5.2fx\n",
                n, pub, mm, mm / pub);
        }
        const double endToEnd = get("AlarmTimerAdd/100000");
        std::printf("  AlarmTimerAdd/100000 %8.1f ns per operation (target: at most 1000 ns)\n",
                    endToEnd);
        std::printf(
            "  (x: public where measured, else table; public/x also counts the date\n"
            "   computation, so the multimap+mktime line is the like-for-like add.)\n");
    }

private:
    double get(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> times_;
};

void registerAll() {
    using Fn = void (*)(benchmark::State&);
    const struct {
        const char* op;
        Fn ours;
        Fn pub;
        Fn baseline;
        Fn multimap;
        Fn multimapWithDate;
        bool sortsTheList;
    } ops[] = {
        {"add", addTo<OurTable>, addPublic, addTo<ListStore>, addTo<MultimapStore>,
         addMultimapWithMktime, true},
        {"remove", removeFrom<OurTable>, removePublic, removeFrom<ListStore>,
         removeFrom<MultimapStore>, nullptr, false},
        {"reschedule", rescheduleIn<OurTable>, reschedulePublic, rescheduleIn<ListStore>,
         rescheduleIn<MultimapStore>, nullptr, true},
        {"idle_tick", idleTickOurs, nullptr, idleTickBaseline, idleTickMultimap, nullptr, false},
    };
    for (const auto& op : ops) {
        for (int n : {1000, 100000}) {
            auto reg = [&](const char* variant, Fn fn) {
                if (fn == nullptr) return static_cast<benchmark::internal::Benchmark*>(nullptr);
                return benchmark::RegisterBenchmark((std::string(op.op) + "/" + variant).c_str(),
                                                    fn)
                    ->Arg(n)
                    ->Unit(benchmark::kNanosecond);
            };
            reg("ours", op.ours);
            reg("public", op.pub);
            reg("multimap", op.multimap);
            if (op.multimapWithDate != nullptr) reg("multimap+mktime", op.multimapWithDate);
            auto* b = reg("baseline", op.baseline);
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
