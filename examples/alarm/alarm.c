/*
 * alarm - the example alarm module (ModuleId 1).
 *
 * Adds two alarms and tells the player each time one fires:
 *  - an "EVERY_TIME" alarm every few seconds (argv[1], default 4);
 *  - a "WORKDAY" alarm a few seconds from now, on work days only.
 *
 * The work-day alarm shows the calendar hand-shake: this module has no
 * work-day table yet when it adds the alarm; the add is accepted all the
 * same, the alarm waits for the table and the library asks the controller
 * for it. When the table arrives the alarm is judged and fires at its time.
 * An add refused for another reason is retried once a second.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <uv.h>

#include "demo_protocol.h"
#include "dlk.h"

static int g_intervalSeconds = 4;
static uv_timer_t g_retryTimer;
static unsigned g_rings;

/* Runs on the loop thread with the alarm table locked: it may send and log,
 * but must not add or remove alarms. */
static void onAlarm(uint32_t timerId, int64_t fireTime, void* pUserData) {
    const char* kind = pUserData;
    time_t t = (time_t)fireTime;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[160];
    snprintf(text, sizeof text,
             "{\"alarm\":\"%s\",\"timer\":%u,\"ring\":%u,\"at\":\"%02d:%02d:%02d\"}", kind, timerId,
             ++g_rings, tm.tm_hour, tm.tm_min, tm.tm_sec);
    int rc = DBusSendToCommand(NULL, DLK_BUS_NAME_PLAYER, DEMO_CMD_ALARM_RING, text);
    printf("alarm: %s alarm %u fired, told the player (code %d)\n", kind, timerId, rc);
    fflush(stdout);
    DLK_LOG(LOG_Info, "%s alarm %u fired\n", kind, timerId);
}

/* Tries to add the work-day alarm; stops retrying once it is in. */
static void onRetryTimer(uv_timer_t* timer) {
    time_t at = time(NULL) + 6;
    struct tm tm;
    localtime_r(&at, &tm);
    int err = 0;
    int id = AlarmTimerAdd(-1, -1, -1, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, REPEAT_MODE_WORKDAY,
                           onAlarm, 0, "WORKDAY", &err);
    if (id < 0) {
        printf("alarm: no work-day table yet (synced %d), asked the controller; retrying\n",
               IsHolidayDBSynced());
        fflush(stdout);
        return;
    }
    printf("alarm: WORKDAY alarm %d set for %02d:%02d:%02d on work days\n", id, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
    fflush(stdout);
    DLK_LOG(LOG_Info, "WORKDAY alarm %d at %02d:%02d:%02d\n", id, tm.tm_hour, tm.tm_min, tm.tm_sec);
    uv_timer_stop(timer);
}

/* This module takes no commands of its own; print what arrives. */
static int onMessage(uv_loop_t* loop, DBusConnection* conn, BusMessage* msg) {
    (void)loop;
    (void)conn;
    printf("alarm: cmd 0x%04x from module %u: %s\n", msg->busCmd, msg->srcModule, msg->pMsg);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1) g_intervalSeconds = atoi(argv[1]);
    if (g_intervalSeconds <= 0) g_intervalSeconds = 4;

    int err = 0;
    uv_loop_t* loop = uv_default_loop();
    if (DBusWithLibuvInit(loop, DLK_BUS_NAME_ALARM, onMessage, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "alarm: cannot join the bus: %d\n", err);
        return 1;
    }
    AlarmTimerInit(loop); /* the 200 ms tick runs on our loop */

    /* For EVERY_TIME, hour/minute/second are the interval. */
    int id = AlarmTimerAdd(-1, -1, -1, 0, 0, g_intervalSeconds, 0, REPEAT_MODE_EVERY_TIME, onAlarm,
                           0, "EVERY_TIME", &err);
    printf("alarm: EVERY_TIME alarm %d every %d s (err %d)\n", id, g_intervalSeconds, err);
    fflush(stdout);

    uv_timer_init(loop, &g_retryTimer);
    uv_timer_start(&g_retryTimer, onRetryTimer, 300, 1000);
    RunUVLoop(); /* never returns */
    return 0;
}
