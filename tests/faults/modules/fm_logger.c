/*
 * fm_logger - a module that logs numbered lines, for the log faults
 * (kills mid-restart, full flash, load, stalled console).
 *
 * Usage: fm_logger MODE COUNT [THREADS] [BYTES] [BATCH]
 *   MODE stream : joins the bus (logCtrl), then logs COUNT lines
 *                 "fm-line 0 N run=PID <padding>" from the loop thread, BATCH lines
 *                 per loop turn (default 50) (COUNT 0: for ever), then stays.
 *   MODE load   : logs COUNT lines from each of THREADS threads as fast as
 *                 it can (no bus: DLK_InitLOG and DLK_RunLogService), then
 *                 returns from main, so the exit drain writes what is queued.
 *   MODE term   : joins the bus, queues COUNT lines at once from the loop
 *                 thread, reports QUEUED and waits for a signal.
 * BYTES: padding per line (default 60).
 * Events: READY pid, PROGRESS N (every 1,000 lines in stream mode),
 * QUEUED N, OFFERED N.
 */
#include <pthread.h>

#include "fm_common.h"

static long g_count;
static long g_next;
static int g_pad = 60;
static long g_batch = 50;
static char g_padText[4096];
static uv_idle_t g_idle;
static int g_pid;

static void onIdle(uv_idle_t* idle) {
    for (long i = 0; i < g_batch && (g_count == 0 || g_next < g_count); ++i, ++g_next) {
        DLK_LOG(LOG_Info, "fm-line 0 %ld run=%d %s\n", g_next, g_pid, g_padText);
        if (g_next % 1000 == 0) fm_event("PROGRESS %ld", g_next);
    }
    if (g_count != 0 && g_next >= g_count) {
        fm_event("OFFERED %ld", g_next);
        uv_idle_stop(idle);
    }
}

static void* loadThread(void* arg) {
    long t = (long)arg;
    for (long n = 0; n < g_count; ++n) DLK_LOG(LOG_Info, "fm-line %ld %ld %s\n", t, n, g_padText);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fm_logger stream|load|term COUNT [THREADS] [BYTES]\n");
        return 2;
    }
    const char* mode = argv[1];
    g_pid = (int)getpid();
    g_count = fm_arg(argc, argv, 2, 0);
    long threads = fm_arg(argc, argv, 3, 1);
    g_pad = (int)fm_arg(argc, argv, 4, 60);
    g_batch = fm_arg(argc, argv, 5, 50);
    if (g_pad < 0 || g_pad >= (int)sizeof g_padText) g_pad = 60;
    memset(g_padText, 'x', (size_t)g_pad);
    g_padText[g_pad] = '\0';

    if (strcmp(mode, "load") == 0) {
        DLK_InitLOG("logger", 0, 1);
        DLK_RunLogService();
        fm_event("READY %d", (int)getpid());
        pthread_t ids[64];
        if (threads < 1 || threads > 64) threads = 8;
        for (long t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, loadThread, (void*)t);
        for (long t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
        fm_event("OFFERED %ld", g_count * threads);
        return 0;
    }
    if (fm_join(DLK_BUS_NAME_LOGCTRL, NULL) != 0) return 1;
    if (strcmp(mode, "term") == 0) {
        for (long n = 0; n < g_count; ++n) DLK_LOG(LOG_Info, "fm-line 0 %ld %s\n", n, g_padText);
        fm_event("QUEUED %ld", g_count);
    } else {
        uv_idle_init(uv_default_loop(), &g_idle);
        uv_idle_start(&g_idle, onIdle);
    }
    RunUVLoop();
    return 0;
}
