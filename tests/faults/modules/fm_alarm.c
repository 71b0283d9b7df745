/*
 * fm_alarm - an alarm-clock module: sets the alarms named on its command
 * line and reports every firing.
 *
 * Usage: fm_alarm ALARM...
 *   every:S        an EVERY_TIME alarm every S seconds
 *   daily:H:M:S    an EVERY_DAY alarm at H:M:S local time
 *   workday:H:M:S  a WORKDAY alarm (needs the controller's table)
 *   holiday:H:M:S  a REPEAT_MODE_HOLIDAY alarm (the same)
 * An alarm that is refused is tried again every second (the first refusal
 * of a work-day alarm asks the controller for its table), as a module
 * developer writes it.
 * Events: READY pid, ADDED kind id, REFUSED kind err (each refusal),
 * FIRE kind id fireTime.
 */
#include <time.h>

#include "fm_common.h"

typedef struct {
    char kind[16];
    int h, m, s;
    RepeatMode mode;
    int id;
} Wanted;

static Wanted g_wanted[8];
static int g_nWanted;
static uv_timer_t g_retry;

static void onAlarm(uint32_t timerId, int64_t fireTime, void* ctx) {
    const Wanted* w = ctx;
    fm_event("FIRE %s %u %lld", w->kind, timerId, (long long)fireTime);
}

static int onMsg(uv_loop_t* loop, DBusConnection* conn, BusMessage* msg) {
    (void)loop;
    (void)conn;
    (void)msg;
    return 0;
}

static int tryAdd(Wanted* w) {
    int err = 0;
    int id;
    if (w->mode == REPEAT_MODE_EVERY_TIME) {
        id = AlarmTimerAdd(-1, -1, -1, 0, 0, w->s, 0, w->mode, onAlarm, 0, w, &err);
    } else {
        id = AlarmTimerAdd(-1, -1, -1, w->h, w->m, w->s, 0, w->mode, onAlarm, 0, w, &err);
    }
    if (id < 0) {
        fm_event("REFUSED %s %d", w->kind, err);
        return -1;
    }
    w->id = id;
    fm_event("ADDED %s %d", w->kind, id);
    return 0;
}

static void onRetry(uv_timer_t* t) {
    int pending = 0;
    for (int i = 0; i < g_nWanted; ++i) {
        if (g_wanted[i].id == 0 && tryAdd(&g_wanted[i]) != 0) pending = 1;
    }
    if (!pending) uv_timer_stop(t);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc && g_nWanted < 8; ++i) {
        Wanted* w = &g_wanted[g_nWanted];
        char kind[16] = {0};
        int h = 0, m = 0, s = 0;
        if (sscanf(argv[i], "every:%d", &s) == 1) {
            strcpy(w->kind, "every");
            w->mode = REPEAT_MODE_EVERY_TIME;
        } else if (sscanf(argv[i], "%15[a-z]:%d:%d:%d", kind, &h, &m, &s) == 4) {
            snprintf(w->kind, sizeof w->kind, "%s", kind);
            if (strcmp(kind, "daily") == 0) {
                w->mode = REPEAT_MODE_EVERY_DAY;
            } else if (strcmp(kind, "workday") == 0) {
                w->mode = REPEAT_MODE_WORKDAY;
            } else if (strcmp(kind, "holiday") == 0) {
                w->mode = REPEAT_MODE_HOLIDAY;
            } else {
                fprintf(stderr, "fm_alarm: unknown alarm %s\n", argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "fm_alarm: unknown alarm %s\n", argv[i]);
            return 2;
        }
        w->h = h;
        w->m = m;
        w->s = s;
        ++g_nWanted;
    }
    if (fm_join(DLK_BUS_NAME_ALARM, onMsg) != 0) return 1;
    AlarmTimerInit(uv_default_loop());
    uv_timer_init(uv_default_loop(), &g_retry);
    uv_timer_start(&g_retry, onRetry, 0, 1000);
    RunUVLoop();
    return 0;
}
