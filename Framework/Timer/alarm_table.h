// The alarm table: every alarm in fire order, plus an index by id.
//
// Fire order: timestamp ascending, then priority descending, then order of
// entry. The head is found in O(1); add, remove and re-schedule are
// O(log n). Ids need not be unique (ids count from 1 again after a restart
// while older alarms stay): removal by id takes the alarm that entered the
// table last under that id, the one its caller was most recently given.
//
// Not locked: the alarm service guards it.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "Framework/Timer/alarm.h"

namespace dlk::timer {

class AlarmTable {
public:
    AlarmTable() = default;
    AlarmTable(const AlarmTable&) = delete;
    AlarmTable& operator=(const AlarmTable&) = delete;

    // Takes ownership; the alarm's seq is assigned here. Ends the process
    // (status -1) when the index cannot allocate.
    Alarm* add(std::unique_ptr<Alarm> alarm);

    // Unlinks the alarm with this id that entered last; null when none.
    std::unique_ptr<Alarm> removeById(uint32_t timerId);

    // Unlinks an alarm of the table.
    std::unique_ptr<Alarm> remove(Alarm* alarm);

    // Moves an alarm of the table to a new fire time, keeping its order of
    // entry among alarms of the same second and priority.
    void reschedule(Alarm* alarm, time_t timestamp);

    // The alarm that fires first, or null.
    Alarm* head() const { return order_.empty() ? nullptr : *order_.begin(); }

    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    void clear();

    // Copies of the records in fire order.
    std::vector<AlarmTimerItem> snapshot() const;

private:
    struct FireOrder {
        bool operator()(const Alarm* a, const Alarm* b) const {
            if (a->item.timestamp != b->item.timestamp)
                return a->item.timestamp < b->item.timestamp;
            if (a->item.priority != b->item.priority) return a->item.priority > b->item.priority;
            return a->seq < b->seq;
        }
    };
    using IdKey = std::pair<uint32_t, uint64_t>;  // (timerId, seq)

    std::set<Alarm*, FireOrder> order_;
    std::map<IdKey, std::unique_ptr<Alarm>> byId_;
    uint64_t nextSeq_ = 0;
};

}  // namespace dlk::timer
