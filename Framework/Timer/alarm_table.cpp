/*
 * Keeps alarms in a binary heap ordered by before, so the next one to fire is at the front, with a
 * second index from id to alarm. The heap slots own the alarms, while the id index holds plain
 * pointers, so both must change together. Each alarm stores its own heap position, which lets
 * removal and rescheduling start from a pointer without a search. Nothing here takes a lock; the
 * caller holds it.
 */
#include "Framework/Timer/alarm_table.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/c_boundary.h"

namespace dlk::timer {

void AlarmTable::place(size_t index, Slot&& slot) {
    heap_[index] = std::move(slot);
    heap_[index].alarm->slot = index;
}

// Lifts the slot out and shifts parents into the hole. The final place runs even when nothing
// moved, and add relies on that to set a new alarm's position.
void AlarmTable::siftUp(size_t index) {
    Slot moving = std::move(heap_[index]);
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!before(moving, heap_[parent])) break;
        place(index, std::move(heap_[parent]));
        index = parent;
    }
    place(index, std::move(moving));
}

void AlarmTable::siftDown(size_t index) {
    Slot moving = std::move(heap_[index]);
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= n) break;
        // Picks the child that fires first. The last parent may have only a left child: with 4
        // slots, index 1 has child 3 and no child 4.
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], moving)) break;
        place(index, std::move(heap_[child]));
        index = child;
    }
    place(index, std::move(moving));
}

Alarm* AlarmTable::add(std::unique_ptr<Alarm> alarm) {
    Alarm* raw = alarm.get();
    raw->seq = nextSeq_++;
    try {
        auto [idIt, fresh] = byId_.try_emplace(raw->item.timerId, raw);
        try {
            heap_.push_back(Slot{FireKey{raw->pending ? kPendingKey : raw->item.timestamp,
                                         raw->item.priority, raw->seq},
                                 std::move(alarm)});
        } catch (const std::bad_alloc&) {
            if (fresh) byId_.erase(idIt);
            throw;
        }
        // An id can repeat, since init restarts the counter at 1 while alarms stay in the table.
        // The newer alarm takes the index entry and links to the older one, which becomes
        // reachable again once the newer is removed.
        if (!fresh) {
            raw->shadowed = idIt->second;
            idIt->second = raw;
        }
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
    siftUp(heap_.size() - 1);
    return raw;
}

void AlarmTable::unlinkId(Alarm* alarm) {
    auto it = byId_.find(alarm->item.timerId);
    if (it == byId_.end()) return;
    if (it->second == alarm) {
        if (alarm->shadowed != nullptr) {
            it->second = alarm->shadowed;
        } else {
            byId_.erase(it);
        }
    } else {
        // An older holder of the id is cut out of the chain: with C, B, A from newest to oldest,
        // removing B links C to A.
        Alarm* newer = it->second;
        while (newer->shadowed != nullptr && newer->shadowed != alarm) newer = newer->shadowed;
        if (newer->shadowed == alarm) newer->shadowed = alarm->shadowed;
    }
    alarm->shadowed = nullptr;
}

std::unique_ptr<Alarm> AlarmTable::removeById(uint32_t timerId) {
    auto it = byId_.find(timerId);
    if (it == byId_.end()) return nullptr;
    return remove(it->second);
}

std::unique_ptr<Alarm> AlarmTable::remove(Alarm* alarm) {
    unlinkId(alarm);
    const size_t index = alarm->slot;
    // Taken out before the last slot is moved, as both may be the same slot; then index equals the
    // new size and there is no hole to fill.
    std::unique_ptr<Alarm> owned = std::move(heap_[index].alarm);
    Slot last = std::move(heap_.back());
    heap_.pop_back();
    if (index < heap_.size()) {
        // The last slot fills the hole and moves whichever way its key says.
        const bool up = index > 0 && before(last, heap_[(index - 1) / 2]);
        place(index, std::move(last));
        if (up) {
            siftUp(index);
        } else {
            siftDown(index);
        }
    }
    return owned;
}

void AlarmTable::reschedule(Alarm* alarm, int64_t timestamp) {
    const size_t index = alarm->slot;
    // Priority and seq stay as they were, so the timestamp alone decides the direction.
    const bool later = timestamp > heap_[index].key.timestamp;
    heap_[index].key.timestamp = timestamp;
    alarm->item.timestamp = timestamp == kPendingKey ? 0 : timestamp;
    if (later) {
        siftDown(index);
    } else {
        siftUp(index);
    }
}

std::vector<std::unique_ptr<Alarm>> AlarmTable::retimeAll(const std::function<int64_t(Alarm&)>& f) {
    std::vector<Slot> slots;
    slots.swap(heap_);
    std::sort(slots.begin(), slots.end(), before);
    std::vector<std::unique_ptr<Alarm>> out;
    std::vector<Slot> kept;
    try {
        // Reserved up front so that no push_back below has to allocate while the alarms are split
        // between arrays.
        kept.reserve(slots.size());
        out.reserve(slots.size());
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
    for (Slot& slot : slots) {
        // heap_ is empty and the stored positions are stale here, so f must not call back into the
        // table.
        const int64_t timestamp = f(*slot.alarm);
        if (timestamp == 0) {
            unlinkId(slot.alarm.get());
            out.push_back(std::move(slot.alarm));
            continue;
        }
        slot.key.timestamp = timestamp;
        slot.alarm->item.timestamp = timestamp == kPendingKey ? 0 : timestamp;
        kept.push_back(std::move(slot));
    }
    // A sorted array is a heap.
    std::sort(kept.begin(), kept.end(), before);
    heap_ = std::move(kept);
    for (size_t i = 0; i < heap_.size(); ++i) heap_[i].alarm->slot = i;
    return out;
}

void AlarmTable::clear() {
    byId_.clear();
    heap_.clear();
}

std::vector<AlarmTimerItem> AlarmTable::snapshot() const {
    std::vector<const Slot*> slots;
    slots.reserve(heap_.size());
    for (const auto& slot : heap_) slots.push_back(&slot);
    // Sorted by key, not by item.timestamp, which is 0 for a pending alarm.
    std::sort(slots.begin(), slots.end(),
              [](const Slot* a, const Slot* b) { return before(*a, *b); });
    std::vector<AlarmTimerItem> out;
    out.reserve(slots.size());
    for (const Slot* slot : slots) out.push_back(slot->alarm->item);
    return out;
}

}  // namespace dlk::timer
