// Runs the alarm service on a real loop with the process's own clocks, for
// the end-to-end test of clock steps under faketime (the wall clock is
// faked, the monotonic and boot clocks are not). Argument: the step in
// seconds that the test will make (negative). Adds an EVERY_TIME alarm of
// 5 s and an every-day alarm at the time of day that lies 12 s after the
// step, prints
//   ready <now>
// and then, one per line,
//   fired <id> <now>
// until the every-day alarm and two EVERY_TIME firings after it came, or 60 s
// passed on the boot clock ("timeout"); then the warnings logged, each as
//   log <line>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Framework/Timer/alarm_service.h"
#include "common/uv_handle.h"
#include "dlk_log.h"
#include "dlk_timer.h"
#include "tests/support/log_capture.h"

namespace {

uv_loop_t g_loop;
int g_daily = 0;
bool g_dailyFired = false;
int g_afterDaily = 0;

void onFire(uint32_t id, int64_t now, void*) {
    std::printf("fired %u %lld\n", id, static_cast<long long>(now));
    std::fflush(stdout);
    if (static_cast<int>(id) == g_daily) {
        g_dailyFired = true;
    } else if (g_dailyFired && ++g_afterDaily == 2) {
        uv_stop(&g_loop);
    }
}

void onTimeout(uv_timer_t*) {
    std::printf("timeout\n");
    uv_stop(&g_loop);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const long step = std::strtol(argv[1], nullptr, 10);
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    DLK_EnableLogOut();
    DLK_EnableLogLevel(LOG_Warn, 1);
    if (uv_loop_init(&g_loop) != 0 || AlarmTimerInit(&g_loop) != 0) return 2;
    const time_t now = ::time(nullptr);
    const time_t dailyAt = now + step + 12;
    struct tm at {};
    localtime_r(&dailyAt, &at);
    int err = 0;
    const int every =
        AlarmTimerAdd(-1, -1, -1, 0, 0, 5, 0, REPEAT_MODE_EVERY_TIME, &onFire, 0, nullptr, &err);
    g_daily = AlarmTimerAdd(-1, -1, -1, at.tm_hour, at.tm_min, at.tm_sec, 0, REPEAT_MODE_EVERY_DAY,
                            &onFire, 0, nullptr, &err);
    if (every < 0 || g_daily < 0) return 3;
    uv_timer_t timeout;
    uv_timer_init(&g_loop, &timeout);
    uv_timer_start(&timeout, onTimeout, 60000, 0);
    std::printf("ready %lld\n", static_cast<long long>(now));
    std::fflush(stdout);
    uv_run(&g_loop, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&timeout), nullptr);
    // The warnings queued meanwhile (no output thread runs here).
    for (const dlk::test::LogRecord& r : dlk::test::takeQueued()) {
        if (r.level == LOG_Warn) std::printf("log %s", r.text.c_str());
    }
    dlk::timer::resetForTest();
    return dlk::uv::closeAllAndDrain(&g_loop) == 0 ? 0 : 4;
}
