#include "Framework/Timer/alarm_service.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "Framework/Timer/alarm_calendar.h"
#include "Framework/Timer/alarm_clock.h"
#include "Framework/Timer/alarm_schedule.h"
#include "Framework/Timer/alarm_table.h"
#include "Framework/Timer/alarm_workday.h"
#include "Framework/Timer/repeat_mode.h"
#include "common/c_boundary.h"
#include "common/library_log.h"
#include "common/uv_handle.h"

namespace dlk::timer {
namespace {

constexpr uint64_t kTickMs = 200;
// A due alarm fires while it is at most this many seconds late; later than
// that it is dropped as out of time.
constexpr int64_t kMaxLateSeconds = 10;

struct State {
    std::mutex g_uvHashRwLock;
    AlarmTable g_TimerTbl;  // guarded by g_uvHashRwLock
    std::atomic<uint32_t> g_iAlarmId{1};
    uv_loop_t* g_pMainLoop = nullptr;
    std::unique_ptr<uv::Timer> g_uvTimer;
    // The due alarms being fired, over one or more slices (guarded by the
    // lock): the readings of the ticks that found alarms due, ascending; the
    // last one bounds what is due.
    struct DueRun {
        std::deque<int64_t> judges;
    } run;
    std::unique_ptr<uv::Idle> sliceIdle;
    std::unique_ptr<uv::Check> sliceTurnEnd;
    bool sliceRanThisTurn = false;
    // The callback running now, if any: its alarm, once removed meanwhile,
    // waits here for the tick to free it; removals on other threads wait for
    // the callback to end.
    std::unique_ptr<Alarm> removedWhileFiring;
    std::condition_variable callbackEnded;
    std::thread::id loopThread;
    // The clocks at the previous tick (loop thread only).
    bool haveReading = false;
    uint64_t calendarGeneration = 0;
    ClockReading lastReading{};
};

// Never destroyed: the tick handle may belong to a loop that is gone by the
// time static destructors run.
State& state() {
    static State* s = new State;
    return *s;
}

unsigned u32(int64_t t) { return static_cast<uint32_t>(t); }

// A date field shown as the messages show it (year + 1900, month + 1), in
// unsigned arithmetic: any int a caller passes prints without overflow.
unsigned plus(int field, unsigned offset) { return static_cast<unsigned>(field) + offset; }

void setErrno(int* pErrno, int value) {
    if (pErrno != nullptr) *pErrno = value;
}

void __timerout200msCb(uv_timer_t*) {
    guarded([] { tick(clockReading()); });
}

// The message shows the difference as a 32-bit number, clamped so that a
// far date does not print as a near one.
int clampedSeconds(int64_t d) {
    if (d > INT32_MAX) return INT32_MAX;
    if (d < INT32_MIN) return INT32_MIN;
    return static_cast<int>(d);
}

void logRejected(const AlarmTimerItem& item, int64_t now, int64_t d) {
    DLK_LOGD("Add Timer Error: [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s(%u), %d, %u/%u\n",
             plus(item.year, 1900), plus(item.month, 1), static_cast<unsigned>(item.day),
             static_cast<unsigned>(item.hour), static_cast<unsigned>(item.minute),
             static_cast<unsigned>(item.second), repeatModeName(item.repMode),
             static_cast<unsigned>(item.repMode), clampedSeconds(d), u32(item.timestamp), u32(now));
}

void logAdded(const AlarmTimerItem& item) {
    auto given = [](int v) { return static_cast<unsigned>(v == -1 ? 0 : v); };
    const struct tm& on = item.onTime;
    DLK_LOGD(
        "Add: %u [%04u-%02u-%02u %02u:%02u:%02u] at [%04u-%02u-%02u %02u:%02u:%02u], "
        "repMode = %s, priority = %d, Timestamp = %u\n",
        item.timerId, item.year == -1 ? 1900u : plus(item.year, 1900),
        item.month == -1 ? 0u : plus(item.month, 1), given(item.day), given(item.hour),
        given(item.minute), given(item.second), plus(on.tm_year, 1900), plus(on.tm_mon, 1),
        static_cast<unsigned>(on.tm_mday), static_cast<unsigned>(on.tm_hour),
        static_cast<unsigned>(on.tm_min), static_cast<unsigned>(on.tm_sec),
        repeatModeName(item.repMode), item.priority, u32(item.timestamp));
}

void logRepeatError(const AlarmTimerItem& item) {
    DLK_LOGE("Timer %d repeat error: ret = %d, timestamp = %u\n", static_cast<int>(item.timerId), 0,
             0u);
}

// Arguments no schedule can be made of.
bool argumentsUsable(const AlarmTimerItem& request) {
    if (request.pOnTimerCb == nullptr) {
        DLK_LOGE("Input Params Error: pOnTimerCb = %p\n",
                 reinterpret_cast<void*>(request.pOnTimerCb));
        return false;
    }
    const auto mode = static_cast<uint32_t>(request.repMode);
    if (!isKnownMode(mode)) {
        DLK_LOGE("Input Params Error: repMode = %u\n", mode);
        return false;
    }
    if (request.repMode == REPEAT_MODE_WEEKDAY && !weekDayMaskUsable(request.weekDayMask)) {
        DLK_LOGE("Input Params Error: weekDayMask = 0x%x\n", request.weekDayMask);
        return false;
    }
    return true;
}

}  // namespace

int init(uv_loop_t* loop) {
    State& s = state();
    if (loop == nullptr) {
        DLK_LOGE("Input Params Error: loop = %p\n", static_cast<void*>(loop));
        return UV_EINVAL;
    }
    // Moving to another loop: the old handle closes on its own loop.
    if (s.g_uvTimer && s.g_uvTimer->get()->loop != loop) s.g_uvTimer.reset();
    if (s.sliceIdle && s.sliceIdle->get()->loop != loop) s.sliceIdle.reset();
    if (s.sliceTurnEnd && s.sliceTurnEnd->get()->loop != loop) s.sliceTurnEnd.reset();
    if (!s.g_uvTimer) {
        auto timer = std::make_unique<uv::Timer>();
        const int rc = uv_timer_init(loop, timer->get());
        if (rc != 0) {
            DLK_LOGE("uv_timer_init error: %s\n", uv_strerror(rc));
            return rc;
        }
        timer->markInitialised();
        s.g_uvTimer = std::move(timer);
    }
    s.g_pMainLoop = loop;
    s.g_iAlarmId.store(1);
    // The first reading for the step check: a step before the first tick
    // is seen by it.
    s.lastReading = clockReading();
    s.haveReading = true;
    return uv_timer_start(s.g_uvTimer->get(), __timerout200msCb, 0, kTickMs);
}

void cleanup() {
    State& s = state();
    if (s.g_uvTimer) uv_timer_stop(s.g_uvTimer->get());
    if (s.g_pMainLoop != nullptr) init(s.g_pMainLoop);
}

int add(const AlarmTimerItem& request, int* pErrno) {
    if (!argumentsUsable(request)) {
        setErrno(pErrno, -1);
        return -1;
    }
    const int64_t now = clockNow();

    std::unique_ptr<Alarm> alarm(new (std::nothrow) Alarm);
    if (!alarm) {
        DLK_LOGE("Malloc Memory Error\n");
        setErrno(pErrno, -20);
        return -1;
    }
    alarm->item = request;
    alarm->item.pLink = nullptr;
    scheduleFirst(*alarm, now);

    // One second in the past is still accepted, and fires at the next tick.
    // The difference is taken in 64 bits, so no date wraps into the future
    // or the past (1901 is refused, 2100 accepted).
    const auto& item = alarm->item;
    const int64_t d = item.timestamp - now;
    if (!alarm->pending && (d < -1 || item.timestamp == 0)) {
        logRejected(item, now, d);
        setErrno(pErrno, -1);
        return -1;
    }

    setErrno(pErrno, 0);
    const int pendingYear = alarm->pendingDay.tm_year;
    State& s = state();
    alarm->item.timerId = s.g_iAlarmId.fetch_add(1);
    AlarmTimerItem added;
    {
        std::lock_guard<std::mutex> lock(s.g_uvHashRwLock);
        // Copied under the lock: once it is released the tick may fire and
        // free a one-shot alarm at once.
        added = s.g_TimerTbl.add(std::move(alarm))->item;
    }
    logAdded(added);
    if (added.timestamp == 0) {
        DLK_LOGI("Timer %u waits for the work-day table of %d\n", added.timerId,
                 pendingYear + 1900);
    }
    return static_cast<int>(added.timerId);
}

int remove(uint32_t timerId) {
    State& s = state();
    std::unique_ptr<Alarm> removed;
    {
        std::unique_lock<std::mutex> lock(s.g_uvHashRwLock);
        removed = s.g_TimerTbl.removeById(timerId);
        if (removed && removed->firing) {
            // Its callback runs now. On the loop thread that is the caller
            // itself (or a callback further up); another thread waits until
            // the callback has returned, so that no callback follows the
            // removal.
            Alarm* alarm = removed.get();
            alarm->removed = true;
            s.removedWhileFiring = std::move(removed);
            if (std::this_thread::get_id() != s.loopThread) {
                s.callbackEnded.wait(lock, [&] { return s.removedWhileFiring.get() != alarm; });
            }
            return static_cast<int>(timerId);
        }
    }
    if (!removed) {
        DLK_LOGE("Can't find item: %u\n", timerId);
        return -2;
    }
    return static_cast<int>(timerId);
}

namespace {

// Lateness is judged from the tick that found an alarm due: the first
// reading in run.judges that is not before its fire time.
int64_t judgeOf(State& s, int64_t timestamp) {
    auto& judges = s.run.judges;
    while (judges.size() > 1 && judges.front() < timestamp) judges.pop_front();
    return judges.front();
}

void logReadd(const AlarmTimerItem& item) {
    const struct tm& on = item.onTime;
    DLK_LOGD("Readd Timer: %u at [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s, Timestamp = %u\n",
             item.timerId, plus(on.tm_year, 1900), plus(on.tm_mon, 1),
             static_cast<unsigned>(on.tm_mday), static_cast<unsigned>(on.tm_hour),
             static_cast<unsigned>(on.tm_min), static_cast<unsigned>(on.tm_sec),
             repeatModeName(item.repMode), u32(item.timestamp));
}

void logPending(const Alarm& alarm) {
    DLK_LOGI("Timer %u waits for the work-day table of %d\n", alarm.item.timerId,
             alarm.pendingDay.tm_year + 1900);
}

// A repeating alarm whose next day lies in a year without a table yet stays
// in the table, behind every alarm with a fire time, until the table (or
// the controller's answer that it has none) comes. Table locked.
void waitForTable(AlarmTable& table, Alarm* e) {
    table.reschedule(e, kPendingKey);
    logPending(*e);
}

// Moves a repeating alarm on to next, its next fire time. Where none was
// found (0), one waiting for a year's work-day table waits on and any other
// is deleted with the repeat-error line. True when it was moved to next (false
// means e may be gone). Table locked.
bool moveOn(AlarmTable& table, Alarm* e, int64_t next) {
    if (next != 0) {
        table.reschedule(e, next);
        return true;
    }
    if (e->pending) {
        waitForTable(table, e);
    } else {
        logRepeatError(e->item);
        table.remove(e);
    }
    return false;
}

// An alarm found due more than kMaxLateSeconds after its fire time (a clock
// step forward, a suspend, a stalled loop): a one-shot alarm is deleted, a
// repeating one moves on to its next occurrence after now, without a
// callback for the one missed. Table locked.
void handleOutOfTime(AlarmTable& table, Alarm* e, int64_t now) {
    AlarmTimerItem& item = e->item;
    if (item.repMode == REPEAT_MODE_NONE) {
        DLK_LOGW("Remove out of time timer: %u, %lld, %lld\n", item.timerId,
                 static_cast<long long>(now), static_cast<long long>(item.timestamp));
        table.remove(e);
        return;
    }
    const int64_t missed = item.timestamp;
    const int64_t next = nextFireTimeAfter(*e, now);
    if (!moveOn(table, e, next)) return;
    DLK_LOGW("Move out of time timer: %u, %lld, %lld, next = %lld\n", item.timerId,
             static_cast<long long>(now), static_cast<long long>(missed),
             static_cast<long long>(next));
}

// After the callback of e, which fired at judge: deleted, re-scheduled or
// dropped for a failed re-schedule. Table locked.
void afterFiring(State& s, Alarm* e, int64_t judge) {
    AlarmTable& table = s.g_TimerTbl;
    e->firing = false;
    if (e->removed) {
        s.removedWhileFiring.reset();
        return;
    }
    AlarmTimerItem& item = e->item;
    if (item.repMode == REPEAT_MODE_NONE) {
        table.remove(e);
        return;
    }
    if (moveOn(table, e, nextFireTime(*e, judge))) logReadd(item);
}

constexpr int64_t kSliceNs = 5'000'000;

// Handles due alarms in fire order until none is left or the slice's time is
// spent (at least one per slice). True when due alarms are left for the next
// slice. Callbacks run without the table lock: they may add and remove
// alarms, their own included.
bool runSlice(State& s) {
    const int64_t started = sliceClockNs();
    std::unique_lock<std::mutex> lock(s.g_uvHashRwLock);
    s.loopThread = std::this_thread::get_id();
    AlarmTable& table = s.g_TimerTbl;
    for (bool first = true;; first = false) {
        Alarm* e = table.head();
        if (e != nullptr && e->firing) return false;  // a slice run from inside a callback
        if (e == nullptr || e->pending || s.run.judges.empty() ||
            e->item.timestamp > s.run.judges.back()) {
            s.run.judges.clear();
            return false;
        }
        if (!first && sliceClockNs() - started >= kSliceNs) return true;
        const int64_t judge = judgeOf(s, e->item.timestamp);
        if (judge - e->item.timestamp > kMaxLateSeconds) {
            handleOutOfTime(table, e, s.run.judges.back());
            continue;
        }
        const AlarmTimerItem item = e->item;
        e->firing = true;
        lock.unlock();
        item.pOnTimerCb(item.timerId, judge, item.pUserData);
        lock.lock();
        afterFiring(s, e, judge);
        s.callbackEnded.notify_all();
    }
}

void onSliceIdle(uv_idle_t* idle) {
    guarded([idle] {
        State& s = state();
        if (s.sliceRanThisTurn) return;
        s.sliceRanThisTurn = true;
        if (!runSlice(s)) {
            uv_idle_stop(idle);
            if (s.sliceTurnEnd) uv_check_stop(s.sliceTurnEnd->get());
        }
    });
}

void onSliceTurnEnd(uv_check_t*) { state().sliceRanThisTurn = false; }

// Goes on with the due alarms in the next loop turn (an idle handle keeps
// the loop from blocking in its poll meanwhile).
void continueNextTurn(State& s) {
    if (s.g_pMainLoop == nullptr) return;
    if (s.sliceIdle && s.sliceIdle->get()->loop != s.g_pMainLoop) s.sliceIdle.reset();
    if (s.sliceTurnEnd && s.sliceTurnEnd->get()->loop != s.g_pMainLoop) s.sliceTurnEnd.reset();
    if (!s.sliceIdle || !s.sliceTurnEnd) {
        auto idle = std::make_unique<uv::Idle>();
        auto turnEnd = std::make_unique<uv::Check>();
        // Without them the next tick goes on.
        if (uv_idle_init(s.g_pMainLoop, idle->get()) != 0) return;
        idle->markInitialised();
        if (uv_check_init(s.g_pMainLoop, turnEnd->get()) != 0) return;
        turnEnd->markInitialised();
        s.sliceIdle = std::move(idle);
        s.sliceTurnEnd = std::move(turnEnd);
    }
    // The idle phase of this turn comes after the slice just run: the check
    // handle marks the end of the turn, and the idle handle runs the next
    // slice in the next one.
    s.sliceRanThisTurn = true;
    uv_check_start(s.sliceTurnEnd->get(), onSliceTurnEnd);
    uv_idle_start(s.sliceIdle->get(), onSliceIdle);
}

}  // namespace

namespace {

// A wall clock that moved this much more or less than the boot clock between
// two ticks was stepped. Both clocks are read in milliseconds, so the
// threshold only has to stay clear of the rate corrections of a time daemon
// (at most 0.5 ms a second).
constexpr int64_t kStepThresholdMs = 3000;

// The step of the wall clock since the previous tick, in milliseconds; 0
// when there was none (a suspend moves both clocks alike).
int64_t wallClockStep(State& s, const ClockReading& r) {
    const bool had = s.haveReading;
    const ClockReading last = s.lastReading;
    s.haveReading = true;
    s.lastReading = r;
    if (!had) return 0;
    const int64_t step = (r.wallMs - last.wallMs) - (r.bootMs - last.bootMs);
    return step >= kStepThresholdMs || step <= -kStepThresholdMs ? step : 0;
}

// The clock stepped back by stepSeconds (< 0): every alarm is judged again
// from now. Alarms already found due keep their place, moved with the clock.
// A one-shot alarm stays where it is (it lies ahead). A repeating alarm moves
// to its next occurrence after now (an EVERY_TIME alarm is as far ahead as
// it was: its fire time moves with the clock), so nothing fires for the
// length of the step and no missed occurrence fires afterwards. Table locked.
void rejudgeAfterStepBack(State& s, int64_t now, int64_t stepSeconds) {
    auto& judges = s.run.judges;
    const bool running = !judges.empty();
    const int64_t bound = running ? judges.back() : 0;
    auto removed = s.g_TimerTbl.retimeAll([&](Alarm& a) -> int64_t {
        AlarmTimerItem& item = a.item;
        if (a.pending) return kPendingKey;
        if (running && item.timestamp <= bound) return item.timestamp + stepSeconds;
        if (item.repMode == REPEAT_MODE_NONE) return item.timestamp;
        if (item.repMode == REPEAT_MODE_EVERY_TIME) {
            const int64_t interval = intervalOf(item);
            int64_t next = item.timestamp + stepSeconds;
            if (next <= now) next += ((now - next) / interval + 1) * interval;
            if (next > now + interval) next = now + interval;
            item.onTime = localOf(next);
            return next;
        }
        const int64_t next = occurrenceFromNow(a, now);
        return next == 0 && a.pending ? kPendingKey : next;
    });
    for (int64_t& judge : judges) judge += stepSeconds;
    for (const auto& alarm : removed) logRepeatError(alarm->item);
}

// A work-day table (or the controller's answer that it has none) came: the
// alarms that wait for one are judged again. Table locked.
void rejudgePending(State& s, int64_t now) {
    bool any = false;
    s.g_TimerTbl.forEach([&](const Alarm& a) { any = any || a.pending; });
    if (!any) return;
    auto removed = s.g_TimerTbl.retimeAll([&](Alarm& a) -> int64_t {
        if (!a.pending) return a.item.timestamp;
        const int64_t next = resumePending(a, now);
        if (next != 0) return next;
        // Still waiting (the next table), or none to come: deleted.
        return a.pending ? kPendingKey : 0;
    });
    for (const auto& alarm : removed) logRepeatError(alarm->item);
}

}  // namespace

void tick(const ClockReading& reading) {
    State& s = state();
    const int64_t now =
        reading.wallMs >= 0 ? reading.wallMs / 1000 : -((-reading.wallMs + 999) / 1000);
    const int64_t step = wallClockStep(s, reading);
    if (step != 0) {
        const int64_t seconds = (step >= 0 ? step + 500 : step - 500) / 1000;
        DLK_LOGW("Clock stepped by %lld s\n", static_cast<long long>(seconds));
        if (step < 0) {
            std::lock_guard<std::mutex> lock(s.g_uvHashRwLock);
            rejudgeAfterStepBack(s, now, seconds);
        }
    }
    workDayTick(now, reading.bootMs / 1000);
    const uint64_t generation = workDayGeneration();
    if (generation != s.calendarGeneration) {
        s.calendarGeneration = generation;
        std::lock_guard<std::mutex> lock(s.g_uvHashRwLock);
        rejudgePending(s, now);
    }
    {
        std::lock_guard<std::mutex> lock(s.g_uvHashRwLock);
        Alarm* head = s.g_TimerTbl.head();
        if (head == nullptr || head->pending || head->item.timestamp > now) return;
        if (s.run.judges.empty() || now > s.run.judges.back()) s.run.judges.push_back(now);
    }
    // A run that goes on in the idle handle keeps going there: one slice per
    // loop turn.
    if (s.sliceIdle && uv_is_active(reinterpret_cast<uv_handle_t*>(s.sliceIdle->get()))) return;
    if (runSlice(s)) continueNextTurn(s);
}

void tickOnce() {
    tick(clockReading());
    while (runSlice(state())) {
    }
}

std::vector<AlarmTimerItem> snapshotForTest() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.g_uvHashRwLock);
    return s.g_TimerTbl.snapshot();
}

void resetForTest() {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.g_uvHashRwLock);
        s.g_TimerTbl.clear();
        s.run.judges.clear();
        s.removedWhileFiring.reset();
    }
    s.g_uvTimer.reset();
    s.sliceIdle.reset();
    s.sliceTurnEnd.reset();
    s.g_pMainLoop = nullptr;
    s.g_iAlarmId.store(1);
    s.haveReading = false;
    setClockForTest({});
    setBootClockForTest({});
    setSliceClockForTest({});
}

}  // namespace dlk::timer
