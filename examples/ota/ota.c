/*
 * ota - an OTA-style firmware download (the ota module, ModuleId 6).
 *
 *   dlk-example-ota URL DEST [--retries N] [--cancel-at PERCENT]
 *
 * Downloads URL into DEST on the module's loop and shows what an update
 * module has to handle:
 *  - progress: one "progress P%" line whenever the percentage grows
 *    (0 while the server has not announced a size);
 *  - cancel: with --cancel-at, the first attempt is cancelled once it
 *    passed PERCENT (InetCancelDownload: the completion call comes at once
 *    with -28), as a user or a low battery would;
 *  - retry: a failed or cancelled attempt is tried again after 1 s, 2 s,
 *    4 s ... up to N more times (default 3). A new attempt may be started
 *    from the completion call itself; a timer spaces them here.
 * DEST is replaced only by a complete download. Prints "done BYTES bytes"
 * and exits 0, or "giving up after N attempts" and exits 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uv.h>

#include "dlk.h"

static const char* g_url;
static const char* g_dest;
static int g_retries = 3;
static int g_cancelAt = -1; /* percent; -1: never */
static int g_attempt;
static int g_lastPercent = -1;
static char g_reqId[64]; /* a copy: the engine's id lives only until the completion */
static uv_timer_t g_retryTimer;

static void startAttempt(void);

static void onRetryTimer(uv_timer_t* t) {
    (void)t;
    startAttempt();
}

static void onProgress(const char* url, const char* reqId, uint8_t percent, void* ctx) {
    (void)url;
    (void)reqId;
    (void)ctx;
    if ((int)percent <= g_lastPercent) return;
    g_lastPercent = percent;
    printf("progress %u%%\n", (unsigned)percent);
    fflush(stdout);
    if (g_attempt == 1 && g_cancelAt >= 0 && percent >= g_cancelAt) {
        printf("cancelling at %u%%\n", (unsigned)percent);
        fflush(stdout);
        InetCancelDownload(g_reqId); /* the completion call runs inside this call */
    }
}

static void onComplete(const char* data, unsigned int size, const char* url, const char* path,
                       const char* reqId, int status, void* ctx) {
    (void)data;
    (void)url;
    (void)path;
    (void)reqId;
    (void)ctx;
    g_reqId[0] = '\0';
    if (status == 0) {
        printf("done %u bytes\n", size);
        fflush(stdout);
        DLK_LOG(LOG_Info, "firmware downloaded: %u bytes in %d attempts\n", size, g_attempt);
        exit(0);
    }
    printf("attempt %d failed: status %d%s\n", g_attempt, status,
           status == -28 ? " (time-out or cancelled)" : "");
    fflush(stdout);
    if (g_attempt > g_retries) {
        printf("giving up after %d attempts\n", g_attempt);
        fflush(stdout);
        exit(1);
    }
    const uint64_t delayMs = 1000u << (g_attempt - 1 < 4 ? g_attempt - 1 : 4);
    printf("retrying in %u s\n", (unsigned)(delayMs / 1000u));
    fflush(stdout);
    uv_timer_start(&g_retryTimer, onRetryTimer, delayMs, 0);
}

static void startAttempt(void) {
    ++g_attempt;
    g_lastPercent = -1;
    printf("attempt %d: %s\n", g_attempt, g_url);
    fflush(stdout);
    const char* id = InetHttpDlFileAsync(g_url, g_dest, onComplete, onProgress, NULL);
    if (id == NULL) {
        /* Refused at once (bad URL or path): retrying cannot help. */
        printf("refused: %s -> %s\n", g_url, g_dest);
        fflush(stdout);
        exit(1);
    }
    snprintf(g_reqId, sizeof g_reqId, "%s", id);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: dlk-example-ota URL DEST [--retries N] [--cancel-at PERCENT]\n");
        return 2;
    }
    g_url = argv[1];
    g_dest = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--retries") == 0) g_retries = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--cancel-at") == 0) g_cancelAt = atoi(argv[i + 1]);
    }
    uv_loop_t* loop = uv_default_loop();
    int err = 0;
    if (DBusWithLibuvInit(loop, DLK_BUS_NAME_OTA, NULL, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "dlk-example-ota: cannot join the bus: %d\n", err);
        return 1;
    }
    uv_timer_init(loop, &g_retryTimer);
    startAttempt();
    RunUVLoop();
    return 0;
}
