// A fixture for the alarm service under a test clock: the clock reads now_,
// the tick is driven by hand, and every firing is recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Framework/Timer/alarm_clock.h"
#include "Framework/Timer/alarm_service.h"
#include "dlk_timer.h"

namespace dlk::timer::test {

// A local date and time as a person writes it (month 1-12).
struct Local {
    int year, month, day, hour, minute, second;
};

inline void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// Seconds since the epoch of a local time; the C library decides on daylight
// saving (avoid times that occur twice).
inline time_t localTime(const Local& l) {
    struct tm t {};
    t.tm_year = l.year - 1900;
    t.tm_mon = l.month - 1;
    t.tm_mday = l.day;
    t.tm_hour = l.hour;
    t.tm_min = l.minute;
    t.tm_sec = l.second;
    t.tm_isdst = -1;
    return ::mktime(&t);
}

// Seconds since the epoch of a UTC time.
inline time_t utcTime(const Local& l) {
    struct tm t {};
    t.tm_year = l.year - 1900;
    t.tm_mon = l.month - 1;
    t.tm_mday = l.day;
    t.tm_hour = l.hour;
    t.tm_min = l.minute;
    t.tm_sec = l.second;
    return ::timegm(&t);
}

struct Fired {
    uint32_t id;
    int64_t at;
    bool operator==(const Fired&) const = default;
};

class AlarmClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        setZone("UTC");
        setClockForTest([this] { return now_; });
    }
    void TearDown() override { resetForTest(); }

    static void onFire(uint32_t id, int64_t at, void* user) {
        static_cast<AlarmClockTest*>(user)->fired_.push_back({id, at});
    }

    // AlarmTimerAdd with the fixture's callback; the cause lands in errno_.
    int add(RepeatMode mode, int year, int month, int day, int hour, int minute, int second,
            uint32_t mask = 0, int priority = 0) {
        return AlarmTimerAdd(year, month, day, hour, minute, second, mask, mode, &onFire, priority,
                             this, &errno_);
    }
    // A one-shot alarm at a local time.
    int addOnce(const Local& l, int priority = 0) {
        return add(REPEAT_MODE_NONE, l.year - 1900, l.month - 1, l.day, l.hour, l.minute, l.second,
                   0, priority);
    }
    // A one-shot alarm at now_ + delta.
    int addOnceAt(time_t at, int priority = 0) {
        struct tm t {};
        localtime_r(&at, &t);
        return add(REPEAT_MODE_NONE, t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                   0, priority);
    }

    void tickAt(time_t at) {
        now_ = at;
        tickOnce();
    }

    std::vector<AlarmTimerItem> table() const { return snapshotForTest(); }

    // The next fire time of the only alarm in the table.
    time_t onlyTimestamp() const {
        auto items = table();
        EXPECT_EQ(items.size(), 1u);
        return items.empty() ? 0 : items.front().timestamp;
    }

    time_t now_ = 0;
    int errno_ = 12345;
    std::vector<Fired> fired_;
};

}  // namespace dlk::timer::test
