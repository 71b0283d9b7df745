// The alarm table: every alarm in fire order, plus an index by id.
//
// Fire order: timestamp ascending, then priority descending, then order of
// entry, a total order. The alarms sit in a binary heap on that order (the
// keys inline in the heap's array, each alarm knowing its slot), so the head
// is found in O(1), an add costs O(1) on average and O(log n) at worst, and a
// removal anywhere or a re-schedule costs O(log n). Removal by id is a hash
// lookup. Ids need not be unique (ids count from 1 again after a restart
// while older alarms stay): removal by id takes the alarm that entered the
// table last under that id, the one its caller was most recently given.
//
// Not locked: the alarm service guards it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Framework/Timer/alarm.h"

namespace dlk::timer {

class AlarmTable {
public:
    AlarmTable() = default;
    AlarmTable(const AlarmTable&) = delete;
    AlarmTable& operator=(const AlarmTable&) = delete;

    // Takes ownership; the alarm's seq is assigned here. Ends the process
    // (status -1) when the table cannot allocate.
    Alarm* add(std::unique_ptr<Alarm> alarm);

    // Unlinks the alarm with this id that entered last; null when none.
    std::unique_ptr<Alarm> removeById(uint32_t timerId);

    // Unlinks an alarm of the table.
    std::unique_ptr<Alarm> remove(Alarm* alarm);

    // Moves an alarm of the table to a new fire time, keeping its order of
    // entry among alarms of the same second and priority. Never allocates.
    void reschedule(Alarm* alarm, int64_t timestamp);

    // Re-times every alarm at once: f returns an alarm's new fire time, or 0
    // to take it out of the table; the alarms taken out are returned in fire
    // order of before. O(n log n); for the rare events that move every alarm
    // (a step of the clock, a work-day table that arrives).
    std::vector<std::unique_ptr<Alarm>> retimeAll(const std::function<int64_t(Alarm&)>& f);

    // Calls f for every alarm, in no particular order.
    template <class F>
    void forEach(F&& f) const {
        for (const auto& slot : heap_) f(*slot.alarm);
    }

    // The alarm that fires first, or null.
    Alarm* head() const { return heap_.empty() ? nullptr : heap_.front().alarm.get(); }

    size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }
    void clear();

    // Copies of the records in fire order.
    std::vector<AlarmTimerItem> snapshot() const;

private:
    struct Slot {
        FireKey key;
        std::unique_ptr<Alarm> alarm;
    };

    static bool before(const Slot& a, const Slot& b) { return FireOrder{}(a.key, b.key); }
    void place(size_t index, Slot&& slot);
    void siftUp(size_t index);
    void siftDown(size_t index);
    void unlinkId(Alarm* alarm);

    std::vector<Slot> heap_;
    std::unordered_map<uint32_t, Alarm*> byId_;  // the newest alarm of each id
    uint64_t nextSeq_ = 0;
};

}  // namespace dlk::timer
