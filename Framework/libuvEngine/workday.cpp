#include "Framework/libuvEngine/workday.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/send.h"
#include "Framework/libuvEngine/wire.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::bus {
namespace {

// Tables held at once: this year's and the next year's, and one more for a
// year a caller asked about explicitly.
constexpr size_t kMaxTables = 3;
// While a wanted table does not come (the controller is absent), it is asked
// for again this often.
constexpr int64_t kAskAgainSeconds = 3600;

struct Calendar {
    std::mutex lock;
    std::vector<WorkDayTable> tables;  // each with its full year > 0
    std::vector<int> noneYears;        // full years the controller holds no table for
    // Full years wanted by a judgement, with the boot-clock second of the last
    // request (-1: not asked yet).
    std::map<int, int64_t> wanted;
    bool synced = false;
};

Calendar& calendar() {
    static auto* c = new Calendar;
    return *c;
}

std::atomic<std::uint32_t> g_unsyncedCalls{0};
std::atomic<NowFn> g_now{nullptr};
std::atomic<std::uint64_t> g_generation{0};
std::atomic<bool> g_askNow{false};

std::time_t now() {
    NowFn fn = g_now.load();
    return fn != nullptr ? fn() : std::time(nullptr);
}

int thisFullYear() {
    std::time_t t = now();
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

// Calendar locked.
const WorkDayTable* heldTable(const Calendar& c, int fullYear) {
    for (const auto& t : c.tables)
        if (t.year == fullYear) return &t;
    return nullptr;
}

bool isNoneYear(const Calendar& c, int fullYear) {
    return std::find(c.noneYears.begin(), c.noneYears.end(), fullYear) != c.noneYears.end();
}

// The table least worth keeping: the one farthest from this year and the
// next.
size_t evictionSlot(const Calendar& c, int thisYear) {
    size_t worst = 0;
    int worstDistance = -1;
    for (size_t i = 0; i < c.tables.size(); ++i) {
        const int y = c.tables[i].year;
        const int distance = y < thisYear ? thisYear - y : y > thisYear + 1 ? y - thisYear - 1 : 0;
        if (distance > worstDistance) {
            worst = i;
            worstDistance = distance;
        }
    }
    return worst;
}

}  // namespace

void storeWorkDayTable(const WorkDayTable& table) noexcept {
    Calendar& c = calendar();
    const int thisYear = thisFullYear();
    {
        std::lock_guard lock(c.lock);
        if (table.year < 0) {
            // The controller holds no table for that year.
            const int year = -table.year;
            if (!isNoneYear(c, year)) c.noneYears.push_back(year);
            c.wanted.erase(year);
        } else if (table.year == 0) {
            c.tables.clear();
        } else {
            WorkDayTable stored = table;
            stored.holidayDBSynced = 1;
            auto same = std::find_if(c.tables.begin(), c.tables.end(),
                                     [&](const WorkDayTable& t) { return t.year == table.year; });
            if (same != c.tables.end()) {
                *same = stored;
            } else if (c.tables.size() < kMaxTables) {
                c.tables.push_back(stored);
            } else {
                c.tables[evictionSlot(c, thisYear)] = stored;
            }
            c.noneYears.erase(std::remove(c.noneYears.begin(), c.noneYears.end(), table.year),
                              c.noneYears.end());
            c.wanted.erase(table.year);
            c.synced = true;
        }
    }
    g_generation.fetch_add(1);
}

void clearWorkDayTable() noexcept {
    Calendar& c = calendar();
    {
        std::lock_guard lock(c.lock);
        c.tables.clear();
        c.noneYears.clear();
        c.wanted.clear();
        c.synced = false;
    }
    g_askNow.store(false);
    g_generation.fetch_add(1);
}

int isHolidayDbSynced() noexcept {
    Calendar& c = calendar();
    std::lock_guard lock(c.lock);
    return c.synced ? 1 : 0;
}

void setWorkDayClock(NowFn fn) noexcept { g_now.store(fn); }

int reqWorkDayInfo(int year) noexcept {
    WorkDayTable req{};
    if (year <= 0) year = thisFullYear() - 1900;
    req.year = year;
    if (year <= 117) return 0;
    return jsonSendToCommand(nullptr, kControllerBusName, kCmdWorkDayRequest, kStructWorkDay, &req,
                             0);
}

int currentIsWorkDay(int year, int day) noexcept {
    if (year != 0) DLK_LOGD("CurrentIsWorkDay: year = %d, day = %d\n", year, day);
    if (day > 365) {
        DLK_LOGE("Error Input Params: day = %d\n", day);
        return -1;
    }
    Calendar& c = calendar();
    bool any = false;
    {
        std::lock_guard lock(c.lock);
        any = !c.tables.empty();
    }
    if (!any) {
        reqWorkDayInfo(year);
        if (g_unsyncedCalls.fetch_add(1) % 10 == 0) {
            DLK_LOGE("Unsync Database: year = %d\n", year);
        }
        return -31;
    }
    if (day < 0 || year <= 0) {
        std::time_t t = now();
        std::tm tm{};
        localtime_r(&t, &tm);
        if (day < 0) day = tm.tm_yday;
        if (year <= 0) year = tm.tm_year;
    }
    std::int32_t otherYear = 0;
    {
        std::lock_guard lock(c.lock);
        if (const WorkDayTable* t = heldTable(c, year + 1900)) return t->dayFlags[day] == 0 ? 1 : 0;
        if (!c.tables.empty()) otherYear = c.tables.front().year;
    }
    reqWorkDayInfo(year);
    DLK_LOGE("Have No Current Year Database: year = %d, g_workDayArray.year = %d\n", year,
             otherYear);
    return -2;
}

DayAnswer judgeDay(int tmYear, int tmYday) noexcept {
    if (tmYday < 0 || tmYday > 365) return DayAnswer::NoTable;
    Calendar& c = calendar();
    const int fullYear = tmYear + 1900;
    std::lock_guard lock(c.lock);
    if (const WorkDayTable* t = heldTable(c, fullYear)) {
        return t->dayFlags[tmYday] == 0 ? DayAnswer::WorkDay : DayAnswer::DayOff;
    }
    if (isNoneYear(c, fullYear) || fullYear < 2018) return DayAnswer::NoTable;
    if (c.wanted.emplace(fullYear, -1).second) g_askNow.store(true);
    return DayAnswer::Pending;
}

std::uint64_t workDayGeneration() noexcept { return g_generation.load(); }

void workDayTick(std::int64_t wallNow, std::int64_t bootSeconds) noexcept {
    static std::atomic<std::int64_t> nextLook{0};
    if (!g_askNow.exchange(false) && bootSeconds < nextLook.load() &&
        bootSeconds >= nextLook.load() - 60) {
        return;
    }
    nextLook.store(bootSeconds + 60);
    Calendar& c = calendar();
    std::vector<int> ask;
    {
        std::lock_guard lock(c.lock);
        // From 1 December the next year's table is asked for ahead, by a
        // module that uses the calendar (it holds this year's table).
        const auto t = static_cast<std::time_t>(wallNow);
        std::tm tm{};
        localtime_r(&t, &tm);
        const int thisYear = tm.tm_year + 1900;
        if (tm.tm_mon == 11 && heldTable(c, thisYear) != nullptr &&
            heldTable(c, thisYear + 1) == nullptr && !isNoneYear(c, thisYear + 1)) {
            c.wanted.emplace(thisYear + 1, -1);
        }
        for (auto& [year, asked] : c.wanted) {
            if (asked < 0 || bootSeconds < asked || bootSeconds - asked >= kAskAgainSeconds) {
                asked = bootSeconds;
                ask.push_back(year);
            }
        }
    }
    for (int year : ask) reqWorkDayInfo(year - 1900);
}

void onControllerJoined() noexcept {
    Calendar& c = calendar();
    bool any = false;
    {
        std::lock_guard lock(c.lock);
        for (auto& [year, asked] : c.wanted) {
            asked = -1;
            any = true;
        }
    }
    if (any) g_askNow.store(true);
}

void onWorkDayAnswer(const char* pMsg) noexcept {
    int err = 0;
    MallocPtr<void> table(Json2Struct(pMsg, kStructWorkDay, 0, &err));
    if (table == nullptr || err != 0) return;
    WorkDayTable copy;
    std::memcpy(&copy, table.get(), sizeof copy);
    storeWorkDayTable(copy);
    DLK_LOGD("Sync Alarm Database: %s\n", pMsg);
}
void onWifiStatus(const char* pMsg) noexcept {
    int err = 0;
    MallocPtr<void> status(Json2Struct(pMsg, kStructWifiStatus, 0, &err));
    if (status == nullptr || err != 0) return;
    std::int32_t connected = 0;
    std::memcpy(&connected, status.get(), sizeof connected);
    std::atomic_ref<int>(g_WifiConnStatus).store(connected != 0 ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace dlk::bus
