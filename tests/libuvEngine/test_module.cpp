// A module for multi-process bus tests. It joins the private bus as the bus
// name given on its command line, prints "READY <modId>" and then:
//  - prints every message it receives:
//      MSG src=<n> dst=<n> cmd=<n> size=<n> bc=<0|1> len=<strlen> text=<text>
//    (text only up to 2000 bytes; under --poll the prefix is POLLED;
//    under --sums "sum=<FNV-1a of the text> " comes before "text=");
//  - "sendpat DST CMD N SEED" and "bcastpat MASK CMD N SEED" send a text of
//    N letters that differs with SEED; "textbuf" prints "TEXTBUF <bytes>",
//    what the large-text buffer maps now;
//  - prints "KEY <type> <code> <value>" for key events (--key);
//  - answers work-day requests (0xF100) with a table for the year asked,
//    in which 1 January is a day off (--serve-workday);
//  - runs the commands it reads from stdin, one per line, and answers each
//    (see runCommand);
//  - under --poll-timer, fetches its messages with DBusGetMessage from a
//    10 ms timer of its own on the loop and prints them as TIMED lines.
//  - under --record-cfg, the host's configuration handler records the order
//    in which configuration messages are applied (the one whose text is
//    "slow" takes 200 ms); "drain2 N" fetches from two threads at once until
//    N of them were applied and prints "APPLIED <texts> OVERLAP <0|1>".
//  - under --send-and-return DST N SIZE, sends N unicasts of SIZE bytes to
//    DST right after start-up, prints "SENTALL <failures>" and returns from
//    main without running the loop; "sendterm DST N SIZE" and "sendexit DST
//    N SIZE" do the same sends and then raise SIGTERM or call exit();
//    "stallloop MS" makes the loop thread
//    sleep MS ms in a callback.
//  - "pollstats" prints "POLLSTATS <queued> <bytes> <dropped>" of polled
//    delivery; DLK_TEST_POLL_LIMIT sets Global.Bus.PollQueueLimitBytes.
// Configuration comes from the test host: Global.ServerMode is set unless
// --config-from-env is given, so start-up does not wait; the loop's pacing
// (Global.Loop.IdleSleepUs) comes from DLK_TEST_IDLE_SLEEP_US when set.
#include <signal.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Framework/libuvEngine/large_text.h"
#include "Framework/libuvEngine/receive.h"
#include "dlk.h"
#include "support/test_host.h"

namespace {

std::mutex g_outLock;
uv_async_t g_stall;
std::atomic<int> g_stallMs{0};
void stallCb(uv_async_t*) { std::this_thread::sleep_for(std::chrono::milliseconds(g_stallMs)); }

bool g_serveWorkDay = false;

void say(const std::string& line) {
    std::lock_guard lock(g_outLock);
    std::string l = line + "\n";
    fwrite(l.data(), 1, l.size(), stdout);
    fflush(stdout);
}

std::mutex g_appliedLock;
std::string g_applied;  // texts of applied configuration messages, comma-separated
int g_appliedCount = 0;
std::atomic<int> g_inHandler{0};
std::atomic<bool> g_overlap{false};

int recordCfg(uint32_t, uint32_t, const char* msg) {
    if (g_inHandler.fetch_add(1) != 0) g_overlap = true;
    if (strcmp(msg, "slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(g_appliedLock);
        g_applied += (g_appliedCount++ == 0 ? "" : ",") + std::string(msg);
    }
    g_inHandler.fetch_sub(1);
    return 0;
}

int appliedCount() {
    std::lock_guard lock(g_appliedLock);
    return g_appliedCount;
}

// Two threads fetch until `n` configuration messages were applied; module
// messages fetched meanwhile are released.
void drainFromTwoThreads(int n) {
    auto fetch = [n] {
        while (appliedCount() < n) {
            BusMessage* m = DBusGetMessage();
            if (m == nullptr) std::this_thread::sleep_for(std::chrono::microseconds(200));
            DBusMsgCleanup(m);
        }
    };
    std::thread a(fetch);
    std::thread b(fetch);
    a.join();
    b.join();
    std::lock_guard lock(g_appliedLock);
    say("APPLIED " + g_applied + " OVERLAP " + (g_overlap.load() ? "1" : "0"));
}

bool g_sums = false;  // --sums

// FNV-1a of a text: tells texts of the same length apart.
uint32_t textSum(const char* text, size_t len) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return h;
}

// A text of n letters that differs with the seed.
std::string patternText(size_t n, uint32_t seed) {
    std::string t(n, 'a');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return t;
}

std::string describe(const char* prefix, const BusMessage* m) {
    char head[256];
    const size_t len = m->pMsg != nullptr ? strlen(m->pMsg) : 0;
    snprintf(head, sizeof head, "%s src=%u dst=%u cmd=%u size=%u bc=%u len=%zu ", prefix,
             m->srcModule, m->dstMask, m->busCmd, m->msgSize, m->isBroadcast, len);
    if (g_sums) {
        const uint32_t sum = m->pMsg != nullptr ? textSum(m->pMsg, len) : 0;
        snprintf(head + strlen(head), sizeof head - strlen(head), "sum=%08x ", sum);
    }
    strncat(head, "text=", sizeof head - strlen(head) - 1);
    std::string out = head;
    if (len <= 2000 && m->pMsg != nullptr) out += m->pMsg;
    return out;
}

void answerWorkDay(const BusMessage* m) {
    int err = 0;
    auto* req = static_cast<WorkDayTable*>(Json2Struct(m->pMsg, HOST_STRUCT_WORKDAY, 0, &err));
    if (req == nullptr) return;
    WorkDayTable table{};
    table.year = req->year + 1900;
    table.dayFlags[0] = 1;
    free(req);
    const char* dst = nullptr;
    if (const DlkModuleNames* row = DlkModuleById(m->srcModule)) dst = row->pBusName;
    if (dst == nullptr) return;
    const int rc = DBusJsonSendToCommand(nullptr, dst, 0xF101, HOST_STRUCT_WORKDAY, &table, 0);
    say("ANSWERED " + std::to_string(rc));
}

int onMessage(uv_loop_t*, DBusConnection*, BusMessage* m) {
    if (g_serveWorkDay && m->busCmd == 0xF100) answerWorkDay(m);
    say(describe("MSG", m));
    return 0;
}

void onKey(uint16_t type, uint16_t code, int32_t value) {
    say("KEY " + std::to_string(type) + " " + std::to_string(code) + " " + std::to_string(value));
}

void onAsyncResult(int result) { say("ASYNC " + std::to_string(result)); }

uint32_t num(const std::string& s) { return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 0)); }

// The rest of the line after `words` words, without the separating blank.
std::string restAfter(const std::string& line, int words) {
    size_t pos = 0;
    for (int i = 0; i < words && pos != std::string::npos; ++i) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

void runCommand(const std::string& line) {
    std::istringstream in(line);
    std::string op, a, b, c;
    in >> op >> a >> b >> c;
    if (op == "send") {
        say("SENT " + std::to_string(DBusSendToCommand(nullptr, a.c_str(), num(b),
                                                       restAfter(line, 3).c_str())));
    } else if (op == "sendnull") {
        say("SENT " + std::to_string(DBusSendToCommand(nullptr, a.c_str(), num(b), nullptr)));
    } else if (op == "sendn") {
        std::string text(num(c), 'x');
        say("SENT " + std::to_string(DBusSendToCommand(nullptr, a.c_str(), num(b), text.c_str())));
    } else if (op == "bcast") {
        say("SENT " + std::to_string(DBusBoardcastCommand(nullptr, num(a), num(b),
                                                          restAfter(line, 3).c_str())));
    } else if (op == "bcastn") {
        std::string text(num(c), 'x');
        say("SENT " + std::to_string(DBusBoardcastCommand(nullptr, num(a), num(b), text.c_str())));
    } else if (op == "sendpat" || op == "bcastpat") {
        // sendpat DST CMD N SEED / bcastpat MASK CMD N SEED: a pattern text.
        std::istringstream rest(restAfter(line, 4));
        uint32_t seed = 0;
        rest >> seed;
        const std::string text = patternText(num(c), seed);
        const int rc = op == "sendpat"
                           ? DBusSendToCommand(nullptr, a.c_str(), num(b), text.c_str())
                           : DBusBoardcastCommand(nullptr, num(a), num(b), text.c_str());
        say("SENT " + std::to_string(rc));
    } else if (op == "textbuf") {
        say("TEXTBUF " + std::to_string(dlk::bus::largeTextBufferBytes()));
    } else if (op == "json") {
        WorkDayTable t{};
        t.year = static_cast<int32_t>(num(c));
        say("SENT " + std::to_string(DBusJsonSendToCommand(nullptr, a.c_str(), num(b),
                                                           HOST_STRUCT_WORKDAY, &t, 0)));
    } else if (op == "sendbad") {
        say("SENT " + std::to_string(DBusSendToCommand(nullptr, a.c_str(), num(b), "\xff\xfe")));
    } else if (op == "async") {
        WorkDayTable t{};
        t.year = static_cast<int32_t>(num(c));
        // The name must outlive the send: keep every one ever used.
        static std::list<std::string> names;
        names.push_back(a);
        const std::string& dst = names.back();
        say("ASYNCRET " + std::to_string(DBusJsonSendToCommandAsync(
                              nullptr, dst.c_str(), num(b), HOST_STRUCT_WORKDAY, &t,
                              static_cast<int>(sizeof t), onAsyncResult, 0)));
    } else if (op == "poll") {
        BusMessage* m = DBusGetMessage();
        if (m == nullptr) {
            say("POLLED none");
        } else {
            say(describe("POLLED", m));
            DBusMsgCleanup(m);
        }
    } else if (op == "workday") {
        say("WORKDAY " +
            std::to_string(CurrentIsWorkDay(static_cast<int>(strtol(a.c_str(), nullptr, 0)),
                                            static_cast<int>(strtol(b.c_str(), nullptr, 0)))));
    } else if (op == "synced") {
        say("SYNCED " + std::to_string(IsHolidayDBSynced()));
    } else if (op == "wifi") {
        say("WIFI " + std::to_string(GetCurrWIFIConnStatus()));
    } else if (op == "hb") {
        say("HB " + std::to_string(dlk::testhost::calls("HeartDaemonUpgrade")));
    } else if (op == "cfgmsg") {
        say("CFGMSG " + std::to_string(dlk::testhost::calls("OnCfgMsgProcess")));
    } else if (op == "drain2") {
        drainFromTwoThreads(static_cast<int>(num(a)));
    } else if (op == "stallloop") {
        // The loop thread sleeps that long in a callback of its own: it
        // writes nothing meanwhile.
        g_stallMs = static_cast<int>(num(a));
        uv_async_send(&g_stall);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        say("STALLED");
    } else if (op == "sendterm" || op == "sendexit") {
        // n unicasts of `size` bytes to a, then SIGTERM to this process or
        // exit() from this thread.
        std::string text(num(c), 'x');
        const int n = static_cast<int>(num(b));
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            failed += DBusSendToCommand(nullptr, a.c_str(), 0x77, text.c_str()) != 0 ? 1 : 0;
        }
        say("SENTALL " + std::to_string(failed));
        if (op == "sendterm") kill(getpid(), SIGTERM);
        if (op == "sendexit") std::exit(0);
    } else if (op == "pollstats") {
        const dlk::bus::PollQueueStats st = dlk::bus::pollQueueStats();
        say("POLLSTATS " + std::to_string(st.messages) + " " + std::to_string(st.bytes) + " " +
            std::to_string(st.dropped));
    } else if (op == "ping") {
        say("PONG " + a);
    } else if (op == "quit") {
        fflush(stdout);
        _exit(0);
    } else {
        say("UNKNOWN " + op);
    }
}

}  // namespace

void fetchOnTimer(uv_timer_t*) {
    while (BusMessage* m = DBusGetMessage()) {
        say(describe("TIMED", m));
        DBusMsgCleanup(m);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    bool pollTimer = false;
    bool poll = false;
    bool key = false;
    bool configFromEnv = false;
    int sendAndReturn = 0;  // argv index of DST N SIZE
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--poll") == 0) poll = true;
        if (strcmp(argv[i], "--poll-timer") == 0) poll = pollTimer = true;
        if (strcmp(argv[i], "--key") == 0) key = true;
        if (strcmp(argv[i], "--sums") == 0) g_sums = true;
        if (strcmp(argv[i], "--serve-workday") == 0) g_serveWorkDay = true;
        if (strcmp(argv[i], "--config-from-env") == 0) configFromEnv = true;
        if (strcmp(argv[i], "--send-and-return") == 0 && i + 3 < argc) sendAndReturn = i + 1;
        if (strcmp(argv[i], "--record-cfg") == 0) dlk::testhost::hooks().onCfgMsg = recordCfg;
    }
    if (!configFromEnv) dlk::testhost::setInt("Global.ServerMode", 2);
    if (const char* limit = getenv("DLK_TEST_POLL_LIMIT")) {
        dlk::testhost::setInt("Global.Bus.PollQueueLimitBytes", atoi(limit));
    }
    if (const char* us = getenv("DLK_TEST_IDLE_SLEEP_US")) {
        dlk::testhost::setInt("Global.Loop.IdleSleepUs", atoi(us));
    }
    int err = 0;
    DBusConnection* conn = DBusWithLibuvInit(uv_default_loop(), argv[1], poll ? nullptr : onMessage,
                                             nullptr, key ? onKey : nullptr, &err);
    if (conn == nullptr) {
        say("FAIL " + std::to_string(err));
        return 1;
    }
    uv_async_init(uv_default_loop(), &g_stall, stallCb);
    uv_unref(reinterpret_cast<uv_handle_t*>(&g_stall));
    static uv_timer_t fetchTimer;
    if (pollTimer) {
        uv_timer_init(uv_default_loop(), &fetchTimer);
        uv_timer_start(&fetchTimer, fetchOnTimer, 10, 10);
    }
    say("READY " + std::to_string(DBusLibGetModName()));
    if (sendAndReturn > 0) {
        // n unicasts of `size` bytes, then a return from main: the loop
        // never runs, whatever libdbus kept is written at exit.
        std::string text(num(argv[sendAndReturn + 2]), 'x');
        const int n = static_cast<int>(num(argv[sendAndReturn + 1]));
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            failed +=
                DBusSendToCommand(nullptr, argv[sendAndReturn], 0x77, text.c_str()) != 0 ? 1 : 0;
        }
        say("SENTALL " + std::to_string(failed));
        return 0;
    }
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) runCommand(line);
        fflush(stdout);
        _exit(0);
    }).detach();
    RunUVLoop();
    return 0;
}
