// Helper processes of the transfer benchmark, on the private bus named by
// DBUS_SESSION_BUS_ADDRESS; the loop mode comes from DLK_BENCH_IDLE_SLEEP_US.
//   echo NAME PEER                    dlk module: answers command 1 from PEER with command 2
//   download NAME ECHO URL OUTDIR N   dlk module: N concurrent downloads of URL into
//                                     OUTDIR/dN while pinging ECHO from its loop every
//                                     5 ms; prints RESULT secs, the longest loop turn
//                                     after the one that made the N requests (whose
//                                     length is start_ms), and the round trips
//                                     measured during the downloads, and the
//                                     memory: resident KiB before the requests
//                                     and the peak while they ran
#include <time.h>
#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dlk.h"
#include "support/test_host.h"

namespace {

std::string g_peer;
int g_left = 0, g_failures = 0;
std::uint64_t g_start = 0, g_pingAt = 0, g_lastTurn = 0, g_lastIdle = 0, g_maxTurn = 0,
              g_maxTurnAt = 0, g_startNs = 0, g_lastCpu = 0, g_maxTurnCpu = 0;
bool g_pingOut = false, g_done = false;
std::vector<double> g_rttUs;
uv_loop_t* g_loop = nullptr;
long g_rssBeforeKib = 0;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 if absent.
long statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

int onEcho(uv_loop_t*, DBusConnection*, BusMessage* m) {
    if (m->busCmd == 1) DBusSendToCommand(nullptr, g_peer.c_str(), 2, m->pMsg);
    return 0;
}

int onReply(uv_loop_t*, DBusConnection*, BusMessage* m) {
    if (m->busCmd == 2 && g_pingOut) {
        g_pingOut = false;
        if (!g_done) g_rttUs.push_back(static_cast<double>(uv_hrtime() - g_pingAt) / 1e3);
    }
    return 0;
}

double at(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void onComplete(const char*, unsigned, const char*, const char*, const char*, int status, void*) {
    if (status != 0) ++g_failures;
    if (--g_left > 0) return;
    g_done = true;
    const double secs = static_cast<double>(uv_hrtime() - g_start) / 1e9;
    std::printf(
        "RESULT secs=%.4f maxturn_ms=%.3f rtt_p50_us=%.1f rtt_p99_us=%.1f rtt_max_us=%.1f "
        "pings=%zu failures=%d maxturn_at_s=%.3f start_ms=%.2f maxturn_cpu_ms=%.3f "
        "rss_before_kib=%ld hwm_kib=%ld\n",
        secs, static_cast<double>(g_maxTurn) / 1e6, at(g_rttUs, 0.5), at(g_rttUs, 0.99),
        at(g_rttUs, 1.0), g_rttUs.size(), g_failures, static_cast<double>(g_maxTurnAt) / 1e9,
        static_cast<double>(g_startNs) / 1e6, static_cast<double>(g_maxTurnCpu) / 1e6,
        g_rssBeforeKib, statusKib("VmHWM"));
    std::fflush(stdout);
    std::_Exit(0);
}

std::uint64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// A turn: from one prepare phase to the next, less the time blocked in poll;
// beside it the loop thread's CPU time in that turn (a turn longer than its
// CPU time waited for a core or the disk).
void onTurn(uv_prepare_t*) {
    const std::uint64_t now = uv_hrtime();
    const std::uint64_t cpu = threadCpuNs();
    if (g_lastTurn != 0 && g_start != 0) g_maxTurnCpu = std::max(g_maxTurnCpu, cpu - g_lastCpu);
    g_lastCpu = cpu;
    const std::uint64_t idle = uv_metrics_idle_time(g_loop);
    if (g_lastTurn != 0 && g_start != 0) {
        const std::uint64_t turn = (now - g_lastTurn) - (idle - g_lastIdle);
        if (turn > g_maxTurn) {
            g_maxTurn = turn;
            g_maxTurnAt = now - g_start;
        }
    }
    g_lastTurn = now;
    g_lastIdle = idle;
}

void onPingTimer(uv_timer_t*) {
    if (g_pingOut || g_done) return;
    g_pingOut = true;
    g_pingAt = uv_hrtime();
    DBusSendToCommand(nullptr, g_peer.c_str(), 1, "{\"ping\":1}");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string role = argv[1];
    g_peer = argv[3];
    dlk::testhost::setInt("Global.ServerMode", 2);
    if (const char* us = std::getenv("DLK_BENCH_IDLE_SLEEP_US")) {
        dlk::testhost::setInt("Global.Loop.IdleSleepUs", std::atoi(us));
    }
    DLK_DisableLogOut();
    g_loop = uv_default_loop();
    uv_loop_configure(g_loop, UV_METRICS_IDLE_TIME);
    int err = 0;
    if (DBusWithLibuvInit(g_loop, argv[2], role == "echo" ? onEcho : onReply, nullptr, nullptr,
                          &err) == nullptr) {
        std::printf("FAIL %d\n", err);
        return 1;
    }
    DLK_DisableLogOut();
    static uv_prepare_t turn;
    static uv_timer_t ping, begin;
    static std::vector<std::string> outs;
    static std::string url;
    if (role == "download" && argc >= 7) {
        url = argv[4];
        const int n = std::atoi(argv[6]);
        for (int i = 0; i < n; ++i) outs.push_back(std::string(argv[5]) + "/d" + std::to_string(i));
        uv_prepare_init(g_loop, &turn);
        uv_prepare_start(&turn, onTurn);
        uv_timer_init(g_loop, &ping);
        uv_timer_start(&ping, onPingTimer, 5, 5);
        uv_timer_init(g_loop, &begin);
        uv_timer_start(
            &begin,
            [](uv_timer_t*) {
                // The peak is measured from here: "5" resets VmHWM to VmRSS.
                std::ofstream("/proc/self/clear_refs") << "5";
                g_rssBeforeKib = statusKib("VmRSS");
                g_start = uv_hrtime();
                for (const std::string& o : outs) {
                    if (InetHttpDlFileAsync(url.c_str(), o.c_str(), onComplete, nullptr, nullptr) !=
                        nullptr) {
                        ++g_left;
                    } else {
                        ++g_failures;
                    }
                }
                // The turn that makes the requests counts like every other;
                // the requests' own share of it is start_ms.
                g_startNs = uv_hrtime() - g_start;
            },
            // Give the echo's replies a few turns to settle first.
            200, 0);
    }
    std::printf("READY\n");
    std::fflush(stdout);
    RunUVLoop();
    return 0;
}
