/*
 * player - the example player module (ModuleId 4).
 *
 * It joins the bus without a message callback, which selects polled
 * delivery: the library queues what arrives and we fetch one message per
 * DBusGetMessage call from a timer on our loop.
 *
 * A NULL from DBusGetMessage does not mean "nothing queued": the call may
 * have taken a message that the library consumed itself (log control, the
 * Wi-Fi status...). So each tick makes a few calls instead of stopping at
 * the first NULL.
 */
#include <stdio.h>

#include <uv.h>

#include "demo_protocol.h"
#include "dlk.h"

static uv_timer_t g_pollTimer;

static void play(const BusMessage* msg) {
    if (msg->busCmd == DEMO_CMD_ALARM_RING && !msg->isBroadcast) {
        /* A real player would start the alarm sound here. */
        cJSON* ring = cJSON_Parse(msg->pMsg);
        const cJSON* kind = ring != NULL ? cJSON_GetObjectItem(ring, "alarm") : NULL;
        printf("player: ringing for the %s alarm: %s\n",
               kind != NULL && kind->valuestring != NULL ? kind->valuestring : "?", msg->pMsg);
        cJSON_Delete(ring);
    } else {
        printf("player: %s 0x%04x from module %u (%u bytes): %s\n",
               msg->isBroadcast ? "broadcast" : "command", msg->busCmd, msg->srcModule,
               msg->msgSize, msg->pMsg);
    }
    fflush(stdout);
    DLK_LOG(LOG_Info, "got 0x%04x from module %u\n", msg->busCmd, msg->srcModule);
}

static void onPollTimer(uv_timer_t* timer) {
    (void)timer;
    for (int i = 0; i < 16; ++i) {
        BusMessage* msg = DBusGetMessage();
        if (msg == NULL) continue;
        play(msg);
        DBusMsgCleanup(msg); /* the record and its text are ours */
    }
}

int main(void) {
    int err = 0;
    uv_loop_t* loop = uv_default_loop();
    if (DBusWithLibuvInit(loop, DLK_BUS_NAME_PLAYER, NULL, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "player: cannot join the bus: %d\n", err);
        return 1;
    }
    DLK_LOG(LOG_Info, "player up, polling for messages\n");
    uv_timer_init(loop, &g_pollTimer);
    uv_timer_start(&g_pollTimer, onPollTimer, 50, 50);
    RunUVLoop(); /* never returns */
    return 0;
}
