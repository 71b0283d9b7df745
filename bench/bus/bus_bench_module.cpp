// Helper processes of the bus benchmark. Each runs one role on the private
// bus named by DBUS_SESSION_BUS_ADDRESS and reports on stdout:
//   echo NAME            dlk module: answers command 1 with command 2
//   sink NAME            dlk module: counts messages; "count" on stdin prints it
//   idle NAME            dlk module that receives nothing
//   bareloop             libuv loop with the same 1 ms idle sleep, no bus
//   ping NAME DST N      dlk module: N round trips to DST, prints RESULT p50/p99 (us)
//   source NAME DST N    dlk module: N unicasts to DST, prints RESULT rate (msg/s)
//   rawecho NAME         blocking libdbus: answers like echo
//   rawping NAME DST N   blocking libdbus: round trips like ping
//   rawsource NAME DST N libdbus sender with the same 100 us pause per send
#include <dbus/dbus.h>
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
std::atomic<long> g_count{0};
std::mutex g_mu;
std::condition_variable g_cv;
long g_replies = 0;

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

int onEcho(uv_loop_t*, DBusConnection*, BusMessage* m) {
    if (m->busCmd == 1) DBusSendToCommand(nullptr, nameOf(m->srcModule), 2, m->pMsg);
    return 0;
}
int onSink(uv_loop_t*, DBusConnection*, BusMessage*) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
int onReply(uv_loop_t*, DBusConnection*, BusMessage* m) {
    if (m->busCmd == 2) {
        std::lock_guard lock(g_mu);
        ++g_replies;
        g_cv.notify_one();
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

void stdinCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "count") say("COUNT " + std::to_string(g_count.load()));
    }
    _exit(0);
}

int runDlk(const std::string& role, long n) {
    dlk::testhost::setInt("Global.ServerMode", 2);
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
        std::thread([n] {
            std::vector<double> us;
            const std::string text = "{\"ping\":1}";
            for (long i = 0; i < n; ++i) {
                auto t0 = Clock::now();
                long want;
                {
                    std::lock_guard lock(g_mu);
                    want = g_replies + 1;
                }
                DBusSendToCommand(nullptr, g_dst, 1, text.c_str());
                std::unique_lock lock(g_mu);
                g_cv.wait(lock, [&] { return g_replies >= want; });
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            percentiles(us);
            std::thread(stdinCommands).detach();
        }).detach();
    } else if (role == "source") {
        std::thread([n] {
            const std::string text = "{\"volume\":42,\"source\":\"bench\"}";
            auto t0 = Clock::now();
            for (long i = 0; i < n; ++i) DBusSendToCommand(nullptr, g_dst, 3, text.c_str());
            double s = std::chrono::duration<double>(Clock::now() - t0).count();
            char buf[64];
            snprintf(buf, sizeof buf, "RESULT rate=%.0f", static_cast<double>(n) / s);
            say(buf);
            stdinCommands();
        }).detach();
    } else {
        std::thread(stdinCommands).detach();
    }
    RunUVLoop();
    return 0;
}

DBusConnection* rawConnect() {
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (c == nullptr) return nullptr;
    dbus_bus_request_name(c, g_self, DBUS_NAME_FLAG_REPLACE_EXISTING, &e);
    dbus_bus_add_match(c, "type='signal', interface='quorvia.dlk.Tornvale'", &e);
    return c;
}

uint32_t modIdOf(const char* name) {
    for (uint32_t i = 0; i < 8; ++i) {
        if (strcmp(nameOf(i), name) == 0) return i;
    }
    return 0;
}

DBusMessage* rawUnicast(const char* dst, uint32_t cmd, const char* text) {
    std::string path = std::string("/quorvia/dlk/") + (strrchr(dst, '.') + 1);
    DBusMessage* m = dbus_message_new_method_call(dst, path.c_str(), "quorvia.dlk.Tornvale", "API");
    dbus_message_set_no_reply(m, TRUE);
    uint32_t src = modIdOf(g_self), mask = 1u << modIdOf(dst),
             size = static_cast<uint32_t>(strlen(text));
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32,
                             &cmd, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &text,
                             DBUS_TYPE_INVALID);
    return m;
}

// The next "API" call's command number and sender module (blocking).
bool rawNext(DBusConnection* c, uint32_t* cmd, uint32_t* src) {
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
        }
        dbus_message_unref(m);
        if (got) return true;
    }
}

int runRaw(const std::string& role, long n) {
    DBusConnection* c = rawConnect();
    if (c == nullptr) {
        say("FAIL raw");
        return 1;
    }
    say("READY");
    if (role == "rawecho") {
        uint32_t cmd, src;
        while (rawNext(c, &cmd, &src)) {
            if (cmd != 1) continue;
            DBusMessage* m = rawUnicast(nameOf(src), 2, "{\"ping\":1}");
            dbus_connection_send(c, m, nullptr);
            dbus_connection_flush(c);
            dbus_message_unref(m);
        }
    } else if (role == "rawping") {
        std::vector<double> us;
        for (long i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            DBusMessage* m = rawUnicast(g_dst, 1, "{\"ping\":1}");
            dbus_connection_send(c, m, nullptr);
            dbus_connection_flush(c);
            dbus_message_unref(m);
            uint32_t cmd = 0, src = 0;
            while (rawNext(c, &cmd, &src) && cmd != 2) {
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        percentiles(us);
    } else if (role == "rawsource") {
        const char* text = "{\"volume\":42,\"source\":\"bench\"}";
        auto t0 = Clock::now();
        for (long i = 0; i < n; ++i) {
            DBusMessage* m = rawUnicast(g_dst, 3, text);
            dbus_connection_send(c, m, nullptr);
            dbus_message_unref(m);
            usleep(100);
        }
        dbus_connection_flush(c);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        char buf[64];
        snprintf(buf, sizeof buf, "RESULT rate=%.0f", static_cast<double>(n) / s);
        say(buf);
    }
    stdinCommands();
    return 0;
}

int runBareLoop() {
    uv_idle_t idle;
    uv_idle_init(uv_default_loop(), &idle);
    uv_idle_start(&idle, [](uv_idle_t*) { usleep(1000); });
    say("READY");
    std::thread(stdinCommands).detach();
    for (;;) {
        if (uv_run(uv_default_loop(), UV_RUN_ONCE) == 0) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string role = argv[1];
    if (role == "bareloop") return runBareLoop();
    if (argc < 3) return 2;
    g_self = argv[2];
    g_dst = argc > 3 ? argv[3] : "";
    const long n = argc > 4 ? atol(argv[4]) : 0;
    if (role.rfind("raw", 0) == 0) return runRaw(role, n);
    return runDlk(role, n);
}
