/*
 * fm_common.h - what every fault-suite module shares: its event lines and
 * joining the bus.
 *
 * A module tells the harness what happened through one line per event,
 * appended with one write() to the file named by FAULT_EVENTS (so a line
 * written before a kill -9 is on disk, and none is ever half there). The
 * console and the log file stay the library's.
 */
#ifndef FM_COMMON_H
#define FM_COMMON_H

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <uv.h>

#include "dlk.h"

static int fm_events_fd = -1;

#if defined(__GNUC__)
#define FM_UNUSED __attribute__((unused))
#else
#define FM_UNUSED
#endif

FM_UNUSED static void fm_event(const char* fmt, ...) {
    if (fm_events_fd < 0) {
        const char* path = getenv("FAULT_EVENTS");
        if (path == NULL || *path == '\0') return;
        fm_events_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fm_events_fd < 0) return;
    }
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n > sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    ssize_t w = write(fm_events_fd, line, (size_t)n);
    (void)w;
}

/* Joins the bus as busName (or the module named by FAULT_BUS_NAME, so
 * that several instances share one bus) on the default loop; logs
 * "READY pid" or "FAIL code" as its event. Returns 0 when joined. */
FM_UNUSED static int fm_join(const char* busName, OnDBusMsgCb onMsg) {
    int err = 0;
    const char* other = getenv("FAULT_BUS_NAME");
    if (other != NULL && DlkModuleByName(other) != NULL) busName = DlkModuleByName(other)->pBusName;
    DBusConnection* c = DBusWithLibuvInit(uv_default_loop(), busName, onMsg, NULL, NULL, &err);
    if (c == NULL) {
        fm_event("FAIL %d", err);
        return err != 0 ? err : -1;
    }
    fm_event("READY %d", (int)getpid());
    return 0;
}

/* The argument as a number, or def when it is missing. */
FM_UNUSED static long fm_arg(int argc, char** argv, int i, long def) {
    return i < argc ? strtol(argv[i], NULL, 0) : def;
}

#endif /* FM_COMMON_H */
