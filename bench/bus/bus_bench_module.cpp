// Helper processes of the bus benchmark. Each runs one role on the private
// bus named by DBUS_SESSION_BUS_ADDRESS and reports on stdout. Modules built
// on the library take their loop pacing from DLK_BENCH_IDLE_SLEEP_US (unset:
// the default, 1000 us per turn; 0: the event-driven loop).
//   echo NAME            dlk module: answers command 1 with command 2
//   sink NAME            dlk module: counts messages; "count" on stdin prints
//                        "COUNT n span_us" (first to last arrival)
//   idle NAME            dlk module that receives nothing
//   ping NAME DST N      dlk module: N round trips to DST, each sent from the loop
//                        thread when the previous answer came; RESULT p50/p99 (us)
//                        Every echo answers with the text it got, and every ping
//                        sends a text of DLK_BENCH_TEXT_BYTES bytes (unset: a
//                        10-byte JSON text), so large messages travel both ways.
//   source NAME DST N    dlk module: after "go" on stdin, N unicasts to DST
//                        (each pauses 100 us, as the library's send does),
//                        prints RESULT rate (msg/s)
//   bareloop             libuv loop with the same 1 ms idle sleep, no bus
//   blockloop            libuv loop that blocks in its poll phase, no bus
//   raw*                 blocking libdbus: rawecho NAME, rawping NAME DST N
//                        (each send followed by DLK_BENCH_SEND_PAUSE_US, if set),
//                        rawsink NAME, rawidle NAME, rawsource NAME DST N PAUSE_US
//   sd*                  sd-bus, blocking: sdecho, sdping, sdsink, sdidle,
//                        sdsource NAME DST N PAUSE_US, with the same arguments
#include <dbus/dbus.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlk.h"
#include "support/test_host.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* g_self = "";
const char* g_dst = "";
std::mutex g_mu;
std::condition_variable g_cv;
bool g_go = false;

// Arrivals at a sink: how many, and when the first and the last came.
struct Arrivals {
    std::atomic<long> count{0};
    std::atomic<int64_t> firstNs{0};
    std::atomic<int64_t> lastNs{0};
    void note() {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        if (count.fetch_add(1, std::memory_order_relaxed) == 0) firstNs.store(now);
        lastNs.store(now, std::memory_order_relaxed);
    }
    std::string line() const {
        const double span = static_cast<double>(lastNs.load() - firstNs.load()) / 1000.0;
        return "COUNT " + std::to_string(count.load()) + " " + std::to_string(span);
    }
} g_arrivals;

void say(const std::string& s) {
    std::string l = s + "\n";
    fwrite(l.data(), 1, l.size(), stdout);
    fflush(stdout);
}

const char* nameOf(uint32_t modId) {
    static const char* const names[] = {"quorvia.dlk.controller", "quorvia.dlk.alarm",
                                        "quorvia.dlk.call",       "quorvia.dlk.voice_engine",
                                        "quorvia.dlk.player",     "quorvia.dlk.config",
                                        "quorvia.dlk.ota",        "quorvia.dlk.wifi"};
    return modId < 8 ? names[modId] : "quorvia.dlk.controller";
}

uint32_t modIdOf(const char* name) {
    for (uint32_t i = 0; i < 8; ++i) {
        if (strcmp(nameOf(i), name) == 0) return i;
    }
    return 0;
}

std::string pathOf(const char* busName) {
    return std::string("/quorvia/dlk/") + (strrchr(busName, '.') + 1);
}

int onEcho(uv_loop_t*, DBusConnection*, BusMessage* m) {
    if (m->busCmd == 1) DBusSendToCommand(nullptr, nameOf(m->srcModule), 2, m->pMsg);
    return 0;
}
int onSink(uv_loop_t*, DBusConnection*, BusMessage*) {
    g_arrivals.note();
    return 0;
}
// The text every ping sends: a 10-byte JSON text, or a JSON string of
// DLK_BENCH_TEXT_BYTES bytes in all.
const std::string& pingText() {
    static const std::string text = [] {
        const char* env = getenv("DLK_BENCH_TEXT_BYTES");
        const long n = env != nullptr ? atol(env) : 0;
        if (n < 16) return std::string("{\"ping\":1}");
        std::string t = "{\"d\":\"";
        t.append(static_cast<size_t>(n) - t.size() - 2, 'x');
        return t + "\"}";
    }();
    return text;
}

long g_pingsLeft = 0;
Clock::time_point g_pingSent;
std::vector<double> g_pingUs;

void percentiles(std::vector<double>& us);

void sendPing() {
    g_pingSent = Clock::now();
    DBusSendToCommand(nullptr, g_dst, 1, pingText().c_str());
}

int onReply(uv_loop_t*, DBusConnection*, BusMessage* m) {
    if (m->busCmd != 2 || g_pingsLeft <= 0) return 0;
    g_pingUs.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - g_pingSent).count());
    if (--g_pingsLeft > 0) {
        sendPing();
    } else {
        percentiles(g_pingUs);
    }
    return 0;
}

void percentiles(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
    };
    char buf[128];
    snprintf(buf, sizeof buf, "RESULT p50=%.1f p90=%.1f p99=%.1f max=%.1f", at(0.50), at(0.90),
             at(0.99), us.back());
    say(buf);
}

// stdin: "count" prints the sink's arrivals, "go" releases a source.
void stdinCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "count") say(g_arrivals.line());
        if (line == "go") {
            std::lock_guard lock(g_mu);
            g_go = true;
            g_cv.notify_all();
        }
    }
    _exit(0);
}

void waitForGo() {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_go; });
}

void reportRate(long n, Clock::time_point t0) {
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    char buf[64];
    snprintf(buf, sizeof buf, "RESULT rate=%.0f", static_cast<double>(n) / s);
    say(buf);
}

// The round trips of the blocking pingers, paced like the library's ping
// module: each answer is taken while its message is still held (as a
// module's callback holds it), and the next ping is sent from there.
// answer() is called once per arrived answer; it records the round trip
// and returns whether another ping is to be sent.
struct PingClock {
    long left = 0;
    Clock::time_point sent;
    std::vector<double> us;
    void start(long n) {
        left = n;
        us.reserve(static_cast<size_t>(n));
        sent = Clock::now();
    }
    bool answer() {
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        if (--left <= 0) return false;
        sent = Clock::now();
        return true;
    }
};

int runDlk(const std::string& role, long n) {
    dlk::testhost::setInt("Global.ServerMode", 2);
    if (const char* us = getenv("DLK_BENCH_IDLE_SLEEP_US")) {
        dlk::testhost::setInt("Global.Loop.IdleSleepUs", atoi(us));
    }
    DLK_DisableLogOut();
    OnDBusMsgCb cb = nullptr;
    if (role == "echo") cb = onEcho;
    if (role == "sink" || role == "idle" || role == "source") cb = onSink;
    if (role == "ping") cb = onReply;
    int err = 0;
    if (DBusWithLibuvInit(uv_default_loop(), g_self, cb, nullptr, nullptr, &err) == nullptr) {
        say("FAIL " + std::to_string(err));
        return 1;
    }
    DLK_DisableLogOut();
    say("READY");
    if (role == "ping") {
        // Module code runs on the loop thread: each answer (onReply) sends
        // the next ping from there, as a module would.
        g_pingsLeft = n;
        static uv_timer_t first;
        uv_timer_init(uv_default_loop(), &first);
        uv_timer_start(
            &first, [](uv_timer_t*) { sendPing(); }, 10, 0);
        std::thread(stdinCommands).detach();
    } else if (role == "source") {
        std::thread(stdinCommands).detach();
        std::thread([n] {
            waitForGo();
            const std::string text = "{\"volume\":42,\"source\":\"bench\"}";
            auto t0 = Clock::now();
            for (long i = 0; i < n; ++i) DBusSendToCommand(nullptr, g_dst, 3, text.c_str());
            reportRate(n, t0);
        }).detach();
    } else {
        std::thread(stdinCommands).detach();
    }
    RunUVLoop();
    return 0;
}

// ---- blocking libdbus ------------------------------------------------------

DBusConnection* rawConnect() {
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (c == nullptr) return nullptr;
    dbus_bus_request_name(c, g_self, DBUS_NAME_FLAG_REPLACE_EXISTING, &e);
    dbus_bus_add_match(c, "type='signal', interface='quorvia.dlk.Tornvale'", &e);
    return c;
}

DBusMessage* rawUnicast(const char* dst, uint32_t cmd, const char* text) {
    std::string path = pathOf(dst);
    DBusMessage* m = dbus_message_new_method_call(dst, path.c_str(), "quorvia.dlk.Tornvale", "API");
    dbus_message_set_no_reply(m, TRUE);
    uint32_t src = modIdOf(g_self), mask = 1u << modIdOf(dst),
             size = static_cast<uint32_t>(strlen(text));
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32,
                             &cmd, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &text,
                             DBUS_TYPE_INVALID);
    return m;
}

// The pause after each send of the blocking round-trip roles: 0, or
// DLK_BENCH_SEND_PAUSE_US (the library pauses 100 us after every send).
useconds_t sendPauseUs() {
    static const useconds_t us = [] {
        const char* env = getenv("DLK_BENCH_SEND_PAUSE_US");
        return static_cast<useconds_t>(env != nullptr ? atol(env) : 0);
    }();
    return us;
}

void rawSend(DBusConnection* c, const char* dst, uint32_t cmd, const char* text, bool flush) {
    DBusMessage* m = rawUnicast(dst, cmd, text);
    dbus_connection_send(c, m, nullptr);
    if (flush) dbus_connection_flush(c);
    dbus_message_unref(m);
    if (flush && sendPauseUs() > 0) usleep(sendPauseUs());
}

// The next "API" call's command number and sender module (blocking);
// `onText` sees its text while the message is alive.
template <class OnText>
bool rawNext(DBusConnection* c, uint32_t* cmd, uint32_t* src, OnText onText) {
    for (;;) {
        DBusMessage* m = dbus_connection_pop_message(c);
        if (m == nullptr) {
            if (!dbus_connection_read_write(c, -1)) return false;
            continue;
        }
        bool got = false;
        if (dbus_message_is_method_call(m, "quorvia.dlk.Tornvale", "API")) {
            uint32_t mask, size;
            const char* text;
            got = dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, src, DBUS_TYPE_UINT32, &mask,
                                        DBUS_TYPE_UINT32, cmd, DBUS_TYPE_UINT32, &size,
                                        DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            if (got) onText(text);
        }
        dbus_message_unref(m);
        if (got) return true;
    }
}

int runRaw(const std::string& role, long n, long pauseUs) {
    DBusConnection* c = rawConnect();
    if (c == nullptr) {
        say("FAIL raw");
        return 1;
    }
    say("READY");
    uint32_t cmd = 0, src = 0;
    auto ignore = [](const char*) {};
    if (role == "rawecho") {
        auto answer = [&](const char* text) {
            if (cmd == 1) rawSend(c, nameOf(src), 2, text, true);
        };
        while (rawNext(c, &cmd, &src, answer)) {
        }
    } else if (role == "rawping") {
        PingClock clock;
        auto answer = [&](const char*) {
            if (cmd == 2 && clock.answer()) rawSend(c, g_dst, 1, pingText().c_str(), true);
        };
        clock.start(n);
        rawSend(c, g_dst, 1, pingText().c_str(), true);
        while (clock.left > 0 && rawNext(c, &cmd, &src, answer)) {
        }
        percentiles(clock.us);
    } else if (role == "rawsource") {
        std::thread(stdinCommands).detach();
        waitForGo();
        const char* text = "{\"volume\":42,\"source\":\"bench\"}";
        auto t0 = Clock::now();
        for (long i = 0; i < n; ++i) {
            rawSend(c, g_dst, 3, text, false);
            if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
        }
        dbus_connection_flush(c);
        reportRate(n, t0);
        for (;;) pause();
    } else if (role == "rawsink" || role == "rawidle") {
        std::thread(stdinCommands).detach();
        while (rawNext(c, &cmd, &src, ignore)) g_arrivals.note();
    }
    stdinCommands();
    return 0;
}

// ---- sd-bus ----------------------------------------------------------------

sd_bus* sdConnect() {
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0) return nullptr;
    if (sd_bus_request_name(b, g_self, SD_BUS_NAME_REPLACE_EXISTING) < 0) return nullptr;
    return b;
}

void sdSend(sd_bus* b, const char* dst, uint32_t cmd, const char* text) {
    sd_bus_message* m = nullptr;
    const std::string path = pathOf(dst);
    if (sd_bus_message_new_method_call(b, &m, dst, path.c_str(), "quorvia.dlk.Tornvale", "API") <
        0) {
        return;
    }
    sd_bus_message_set_expect_reply(m, 0);
    sd_bus_message_append(m, "uuuus", modIdOf(g_self), 1u << modIdOf(dst), cmd,
                          static_cast<uint32_t>(strlen(text)), text);
    sd_bus_send(b, m, nullptr);
    sd_bus_message_unref(m);
}

struct SdState {
    sd_bus* bus = nullptr;
    bool echo = false;
    PingClock* ping = nullptr;  // set for the pinger
    uint32_t lastCmd = 0;
    bool got = false;
};

// Takes every "API" call before the object dispatch sees it.
int sdFilter(sd_bus_message* m, void* data, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "quorvia.dlk.Tornvale", "API")) return 0;
    auto* st = static_cast<SdState*>(data);
    uint32_t src = 0, mask = 0, cmd = 0, size = 0;
    const char* text = nullptr;
    if (sd_bus_message_read(m, "uuuus", &src, &mask, &cmd, &size, &text) < 0) return 1;
    g_arrivals.note();
    st->lastCmd = cmd;
    st->got = true;
    if (st->echo && cmd == 1) sdSend(st->bus, nameOf(src), 2, text);
    if (st->ping != nullptr && cmd == 2 && st->ping->answer()) {
        sdSend(st->bus, g_dst, 1, pingText().c_str());
    }
    return 1;
}

// Processes until a message arrived (or forever, for servers).
bool sdNext(SdState& st) {
    st.got = false;
    while (!st.got) {
        int r = sd_bus_process(st.bus, nullptr);
        if (r < 0) return false;
        if (r == 0 && sd_bus_wait(st.bus, UINT64_MAX) < 0) return false;
    }
    return true;
}

int runSd(const std::string& role, long n, long pauseUs) {
    SdState st;
    st.bus = sdConnect();
    if (st.bus == nullptr) {
        say("FAIL sd-bus");
        return 1;
    }
    st.echo = role == "sdecho";
    sd_bus_add_filter(st.bus, nullptr, sdFilter, &st);
    say("READY");
    if (role == "sdping") {
        PingClock clock;
        st.ping = &clock;
        clock.start(n);
        sdSend(st.bus, g_dst, 1, pingText().c_str());
        while (clock.left > 0 && sdNext(st)) {
        }
        percentiles(clock.us);
        stdinCommands();
    } else if (role == "sdsource") {
        std::thread(stdinCommands).detach();
        waitForGo();
        const char* text = "{\"volume\":42,\"source\":\"bench\"}";
        auto t0 = Clock::now();
        for (long i = 0; i < n; ++i) {
            sdSend(st.bus, g_dst, 3, text);
            if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
        }
        sd_bus_flush(st.bus);
        reportRate(n, t0);
        for (;;) pause();
    }
    std::thread(stdinCommands).detach();
    for (;;) {
        if (!sdNext(st)) return 1;
    }
}

// ---- bare libuv loops --------------------------------------------------------

int runBareLoop(bool paced) {
    static uv_idle_t idle;
    static uv_async_t keepAlive;
    if (paced) {
        uv_idle_init(uv_default_loop(), &idle);
        uv_idle_start(&idle, [](uv_idle_t*) { usleep(1000); });
    } else {
        uv_async_init(uv_default_loop(), &keepAlive, [](uv_async_t*) {});
    }
    say("READY");
    std::thread(stdinCommands).detach();
    for (;;) {
        if (uv_run(uv_default_loop(), UV_RUN_ONCE) == 0) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROLE [NAME [DST N [PAUSE_US]]] (a helper of bus_bench)\n",
                     argv[0]);
        return 2;
    }
    const std::string role = argv[1];
    if (role == "bareloop") return runBareLoop(true);
    if (role == "blockloop") return runBareLoop(false);
    if (argc < 3) return 2;
    g_self = argv[2];
    g_dst = argc > 3 ? argv[3] : "";
    const long n = argc > 4 ? atol(argv[4]) : 0;
    const long pauseUs = argc > 5 ? atol(argv[5]) : 0;
    if (role.rfind("raw", 0) == 0) return runRaw(role, n, pauseUs);
    if (role.rfind("sd", 0) == 0) return runSd(role, n, pauseUs);
    return runDlk(role, n);
}
