// The alarm table against a plain model (a list sorted on demand by the fire
// order): random adds, removals by id and of the head, and re-schedules, with
// ids repeating as after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "Framework/Timer/alarm_table.h"

namespace dlk::timer {
namespace {

struct Model {
    Alarm* alarm;  // owned by the table
    uint32_t id;
    time_t timestamp;
    int priority;
    uint64_t entry;
};

bool modelBefore(const Model& a, const Model& b) {
    return std::tuple(a.timestamp, -static_cast<long>(a.priority), a.entry) <
           std::tuple(b.timestamp, -static_cast<long>(b.priority), b.entry);
}

class AlarmTableVsModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(AlarmTableVsModel, KeepsTheFireOrderThroughRandomOperations) {
    std::mt19937 rng(GetParam());
    AlarmTable table;
    std::vector<Model> model;  // in order of entry
    uint64_t entries = 0;
    uint32_t nextId = 1;

    for (int step = 0; step < 3000; ++step) {
        const unsigned op = rng() % 10;
        if (op < 5 || model.empty()) {
            // Few distinct seconds and priorities, so ties are common; now
            // and then the ids restart at 1.
            if (rng() % 100 == 0) nextId = 1;
            auto alarm = std::make_unique<Alarm>();
            alarm->item.timerId = nextId++;
            alarm->item.timestamp = 1000 + static_cast<time_t>(rng() % 20);
            alarm->item.priority = static_cast<int>(rng() % 3) - 1;
            model.push_back({alarm.get(), alarm->item.timerId, alarm->item.timestamp,
                             alarm->item.priority, entries++});
            table.add(std::move(alarm));
        } else if (op < 7) {
            // By id: the newest alarm of that id goes.
            const uint32_t id = model[rng() % model.size()].id;
            auto newest = std::find_if(model.rbegin(), model.rend(),
                                       [&](const Model& m) { return m.id == id; });
            auto removed = table.removeById(id);
            ASSERT_EQ(removed.get(), newest->alarm) << "step " << step;
            model.erase(std::next(newest).base());
        } else if (op < 8) {
            // The head, as the tick deletes it.
            auto first = std::min_element(model.begin(), model.end(), modelBefore);
            ASSERT_EQ(table.head(), first->alarm) << "step " << step;
            auto removed = table.remove(first->alarm);
            ASSERT_EQ(removed.get(), first->alarm);
            model.erase(first);
        } else {
            // Re-schedule the head later (as the tick does), or any alarm to
            // any second; the order of entry stays.
            auto it = op == 8 ? std::min_element(model.begin(), model.end(), modelBefore)
                              : model.begin() + static_cast<long>(rng() % model.size());
            const time_t to = op == 8 ? it->timestamp + 1 + static_cast<time_t>(rng() % 5)
                                      : 1000 + static_cast<time_t>(rng() % 20);
            table.reschedule(it->alarm, to);
            it->timestamp = to;
        }

        std::vector<Model> sorted = model;
        std::sort(sorted.begin(), sorted.end(), modelBefore);
        const auto items = table.snapshot();
        ASSERT_EQ(items.size(), sorted.size()) << "step " << step;
        for (size_t i = 0; i < items.size(); ++i) {
            ASSERT_EQ(items[i].timerId, sorted[i].id) << "step " << step << " at " << i;
            ASSERT_EQ(items[i].timestamp, sorted[i].timestamp) << "step " << step;
        }
        ASSERT_EQ(table.head(), sorted.empty() ? nullptr : sorted.front().alarm);
    }

    // Draining from the head gives the whole fire order.
    std::sort(model.begin(), model.end(), modelBefore);
    for (const Model& m : model) {
        ASSERT_EQ(table.head(), m.alarm);
        table.remove(m.alarm);
    }
    EXPECT_TRUE(table.empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, AlarmTableVsModel, ::testing::Values(1u, 2u, 3u, 42u));

}  // namespace
}  // namespace dlk::timer
