/*
 * fm_bus - bus traffic for the fault suite: a sender, a receiver with
 * callback delivery and a slow module with polled delivery.
 *
 * Usage:
 *   fm_bus recv NAME               counts what arrives (callback delivery)
 *   fm_bus retry NAME              the same, but a refused start-up is
 *                                  tried again every 500 ms (40 times), in
 *                                  the same process, as a module restarted
 *                                  while its old instance still exits does
 *   fm_bus poll NAME PER_TICK MS   polled delivery: fetches at most PER_TICK
 *                                  messages every MS milliseconds
 *   fm_bus send NAME DEST COUNT BYTES [exit]
 *                                  sends COUNT unicasts of BYTES bytes of
 *                                  text to DEST from a thread of its own
 *                                  while the loop runs; with "exit" it sends
 *                                  from main before any loop turn and
 *                                  returns from main at once
 * NAME and DEST are short module names ("player"). Unicasts carry command
 * 0x7001 and a text "N:xxxx..." (N counts from 0).
 * Events: READY pid; GOT n bytes (receiver, per message); SENT ok fail
 * first-failure-code (sender, once all were sent).
 */
#include <pthread.h>
#include <time.h>

#include "fm_common.h"

#define FM_CMD 0x7001u

static const char* g_dest;
static long g_count;
static long g_bytes;
static long g_perTick;
static uv_timer_t g_pollTimer;

static int onMsg(uv_loop_t* loop, DBusConnection* conn, BusMessage* msg) {
    (void)loop;
    (void)conn;
    if (msg->busCmd == FM_CMD) fm_event("GOT %ld %u", strtol(msg->pMsg, NULL, 10), msg->msgSize);
    return 0;
}

static void onPoll(uv_timer_t* t) {
    (void)t;
    for (long i = 0; i < g_perTick; ++i) {
        BusMessage* m = DBusGetMessage();
        if (m == NULL) continue;
        if (m->busCmd == FM_CMD) fm_event("GOT %ld %u", strtol(m->pMsg, NULL, 10), m->msgSize);
        DBusMsgCleanup(m);
    }
}

static void sendAll(void) {
    char* text = malloc((size_t)g_bytes + 1);
    if (text == NULL) {
        fm_event("SENT 0 %ld -20", g_count);
        return;
    }
    long ok = 0, fail = 0;
    int firstFail = 0;
    for (long n = 0; n < g_count; ++n) {
        memset(text, 'x', (size_t)g_bytes);
        text[g_bytes] = '\0';
        int len = snprintf(text, (size_t)g_bytes + 1, "%ld:", n);
        if (len < g_bytes) text[len] = 'x';
        int rc = DBusSendToCommand(NULL, g_dest, FM_CMD, text);
        if (rc == 0) {
            ++ok;
        } else {
            if (fail++ == 0) firstFail = rc;
        }
    }
    free(text);
    fm_event("SENT %ld %ld %d", ok, fail, firstFail);
}

static void* senderThread(void* arg) {
    (void)arg;
    sendAll();
    return NULL;
}

static const char* busName(const char* shortName) {
    const DlkModuleNames* row = DlkModuleByName(shortName);
    if (row == NULL) {
        fprintf(stderr, "fm_bus: unknown module %s\n", shortName);
        exit(2);
    }
    return row->pBusName;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fm_bus recv|poll|send NAME ...\n");
        return 2;
    }
    const char* role = argv[1];
    const char* self = busName(argv[2]);
    if (strcmp(role, "recv") == 0) {
        if (fm_join(self, onMsg) != 0) return 1;
    } else if (strcmp(role, "retry") == 0) {
        int tries = 0;
        while (fm_join(self, onMsg) != 0) {
            if (++tries == 40) return 1;
            struct timespec pause = {0, 500 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    } else if (strcmp(role, "poll") == 0) {
        g_perTick = fm_arg(argc, argv, 3, 16);
        long ms = fm_arg(argc, argv, 4, 100);
        if (fm_join(self, NULL) != 0) return 1;
        uv_timer_init(uv_default_loop(), &g_pollTimer);
        uv_timer_start(&g_pollTimer, onPoll, (uint64_t)ms, (uint64_t)ms);
    } else if (strcmp(role, "send") == 0 && argc >= 6) {
        g_dest = busName(argv[3]);
        g_count = fm_arg(argc, argv, 4, 1);
        g_bytes = fm_arg(argc, argv, 5, 1024);
        if (g_bytes < 16) g_bytes = 16;
        if (fm_join(self, onMsg) != 0) return 1;
        if (argc >= 7 && strcmp(argv[6], "exit") == 0) {
            sendAll();
            return 0; /* straight out of main: whatever is queued must still go */
        }
        pthread_t t;
        pthread_create(&t, NULL, senderThread, NULL);
        pthread_detach(t);
    } else {
        fprintf(stderr, "fm_bus: bad arguments\n");
        return 2;
    }
    RunUVLoop();
    return 0;
}
