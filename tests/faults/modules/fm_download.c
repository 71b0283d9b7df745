/*
 * fm_download - an OTA-style module: downloads one URL to one destination
 * and reports how it ended.
 *
 * Usage: fm_download URL DEST
 * Events: READY pid, STARTED id (or REFUSED), PROGRESS percent (the first
 * one only), DONE status bytes; then the module exits with status 0.
 */
#include "fm_common.h"

static int g_progressSeen;

static void onProgress(const char* url, const char* id, uint8_t percent, void* ctx) {
    (void)url;
    (void)id;
    (void)ctx;
    if (!g_progressSeen) {
        g_progressSeen = 1;
        fm_event("PROGRESS %u", (unsigned)percent);
    }
}

static void onDone(const char* data, unsigned int size, const char* url, const char* path,
                   const char* id, int status, void* ctx) {
    (void)data;
    (void)url;
    (void)path;
    (void)id;
    (void)ctx;
    fm_event("DONE %d %u", status, size);
    exit(0);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fm_download URL DEST\n");
        return 2;
    }
    if (fm_join(DLK_BUS_NAME_OTA, NULL) != 0) return 1;
    const char* id = InetHttpDlFileAsync(argv[1], argv[2], onDone, onProgress, NULL);
    if (id == NULL) {
        fm_event("REFUSED");
        return 1;
    }
    fm_event("STARTED %s", id);
    RunUVLoop();
    return 0;
}
