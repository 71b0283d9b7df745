// Runs the alarm service on a real loop with the process's own clock, for the
// end-to-end test under faketime. Adds a one-shot alarm and an every-day
// alarm just after the spring change in Berlin (29 March 2026, 02:00 CET
// becomes 03:00 CEST), runs until both fired and prints, one per line:
//   fired <id> <now>
//   next <id> <timestamp>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Framework/Timer/alarm_service.h"
#include "common/uv_handle.h"
#include "dlk_timer.h"

namespace {

int g_fired = 0;
uv_loop_t g_loop;

void onFire(uint32_t id, int64_t now, void*) {
    std::printf("fired %u %lld\n", id, static_cast<long long>(now));
    if (++g_fired == 2) uv_stop(&g_loop);
}

}  // namespace

int main() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    if (uv_loop_init(&g_loop) != 0 || AlarmTimerInit(&g_loop) != 0) return 2;
    int err = 0;
    // 2026-03-29 03:00:05 and every day at 03:00:10, local time.
    const int once =
        AlarmTimerAdd(126, 2, 29, 3, 0, 5, 0, REPEAT_MODE_NONE, &onFire, 0, nullptr, &err);
    const int daily =
        AlarmTimerAdd(-1, -1, -1, 3, 0, 10, 0, REPEAT_MODE_EVERY_DAY, &onFire, 0, nullptr, &err);
    if (once < 0 || daily < 0) {
        std::printf("add failed %d %d err %d now %lld\n", once, daily, err,
                    static_cast<long long>(::time(nullptr)));
        return 3;
    }
    uv_run(&g_loop, UV_RUN_DEFAULT);
    for (const auto& item : dlk::timer::snapshotForTest())
        std::printf("next %u %lld\n", item.timerId, static_cast<long long>(item.timestamp));
    dlk::timer::resetForTest();
    return dlk::uv::closeAllAndDrain(&g_loop) == 0 ? 0 : 4;
}
