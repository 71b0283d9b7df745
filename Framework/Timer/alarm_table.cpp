#include "Framework/Timer/alarm_table.h"

#include <limits>
#include <new>

#include "Framework/libuvEngine/c_boundary.h"

namespace dlk::timer {

Alarm* AlarmTable::add(std::unique_ptr<Alarm> alarm) {
    Alarm* raw = alarm.get();
    raw->seq = nextSeq_++;
    try {
        // Ids mostly grow, so the end is the right place nearly always.
        auto it =
            byId_.emplace_hint(byId_.end(), IdKey{raw->item.timerId, raw->seq}, std::move(alarm));
        try {
            order_.insert(raw);
        } catch (const std::bad_alloc&) {
            byId_.erase(it);
            throw;
        }
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
    return raw;
}

std::unique_ptr<Alarm> AlarmTable::removeById(uint32_t timerId) {
    auto it = byId_.upper_bound(IdKey{timerId, std::numeric_limits<uint64_t>::max()});
    if (it == byId_.begin()) return nullptr;
    --it;
    if (it->first.first != timerId) return nullptr;
    std::unique_ptr<Alarm> alarm = std::move(it->second);
    byId_.erase(it);
    order_.erase(alarm.get());
    return alarm;
}

std::unique_ptr<Alarm> AlarmTable::remove(Alarm* alarm) {
    order_.erase(alarm);
    auto it = byId_.find(IdKey{alarm->item.timerId, alarm->seq});
    std::unique_ptr<Alarm> owned = std::move(it->second);
    byId_.erase(it);
    return owned;
}

void AlarmTable::reschedule(Alarm* alarm, time_t timestamp) {
    // The key changes only while the node is out of the set; the node is
    // reused, so a re-schedule never allocates.
    auto node = order_.extract(alarm);
    alarm->item.timestamp = timestamp;
    order_.insert(std::move(node));
}

void AlarmTable::clear() {
    order_.clear();
    byId_.clear();
}

std::vector<AlarmTimerItem> AlarmTable::snapshot() const {
    std::vector<AlarmTimerItem> out;
    out.reserve(order_.size());
    for (const Alarm* alarm : order_) out.push_back(alarm->item);
    return out;
}

}  // namespace dlk::timer
