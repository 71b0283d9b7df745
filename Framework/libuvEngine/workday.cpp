#include "Framework/libuvEngine/workday.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/send.h"
#include "Framework/libuvEngine/wire.h"
#include "common/log_prefix.h"
#include "dlk_host.h"

namespace dlk::bus {
namespace {

std::mutex g_workDayLock;
WorkDayTable g_workDayArray{};  // guarded by g_workDayLock
std::atomic<std::uint32_t> g_unsyncedCalls{0};
std::atomic<NowFn> g_now{nullptr};

std::time_t now() {
    NowFn fn = g_now.load();
    return fn != nullptr ? fn() : std::time(nullptr);
}

}  // namespace

void storeWorkDayTable(const WorkDayTable& table) noexcept {
    std::lock_guard lock(g_workDayLock);
    g_workDayArray = table;
    g_workDayArray.holidayDBSynced = 1;
}

void clearWorkDayTable() noexcept {
    std::lock_guard lock(g_workDayLock);
    g_workDayArray = WorkDayTable{};
}

int isHolidayDbSynced() noexcept {
    std::lock_guard lock(g_workDayLock);
    return static_cast<int>(g_workDayArray.holidayDBSynced);
}

void setWorkDayClock(NowFn fn) noexcept { g_now.store(fn); }

int reqWorkDayInfo(int year) noexcept {
    WorkDayTable req{};
    if (year <= 0) {
        std::time_t t = now();
        std::tm tm{};
        localtime_r(&t, &tm);
        year = tm.tm_year;
    }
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
    std::int32_t tableYear = 0;
    {
        std::lock_guard lock(g_workDayLock);
        tableYear = g_workDayArray.year;
    }
    if (tableYear <= 0) {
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
    std::uint8_t flag = 0;
    {
        std::lock_guard lock(g_workDayLock);
        tableYear = g_workDayArray.year;
        flag = g_workDayArray.dayFlags[day];
    }
    if (year + 1900 != tableYear) {
        reqWorkDayInfo(year);
        DLK_LOGE("Have No Current Year Database: year = %d, g_workDayArray.year = %d\n", year,
                 tableYear);
        return -2;
    }
    return flag == 0 ? 1 : 0;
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
