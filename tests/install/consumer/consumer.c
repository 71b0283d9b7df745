/*
 * A module as a developer outside this tree writes it: C11, only the
 * installed headers, linked with pkg-config or find_package(dlk).
 *
 *   consumer receive   joins as kplayerTest, prints "ready", waits for
 *                      command 0x4242 "ping" and exits 0 (3 after 30 s)
 *   consumer send      joins as splayerTest, sends "ping" to kplayerTest,
 *                      exits 0 once the loop has written it
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uv.h>

#include "dlk.h"

static uv_timer_t g_timer;

static int onMessage(uv_loop_t* loop, DBusConnection* conn, BusMessage* msg) {
    (void)loop;
    (void)conn;
    if (msg->busCmd == 0x4242u && strcmp(msg->pMsg, "ping") == 0 && msg->srcModule == 12u) {
        printf("received ping from module %u\n", msg->srcModule);
        fflush(stdout);
        exit(0);
    }
    return 0;
}

static void onGiveUp(uv_timer_t* t) {
    (void)t;
    fprintf(stderr, "no ping within 30 s\n");
    exit(3);
}

static void onSent(uv_timer_t* t) {
    (void)t;
    exit(0);
}

int main(int argc, char** argv) {
    int receive = argc > 1 && strcmp(argv[1], "receive") == 0;
    int err = 0;
    uv_loop_t* loop = uv_default_loop();
    DBusConnection* conn =
        DBusWithLibuvInit(loop, receive ? "quorvia.dlk.kplayerTest" : "quorvia.dlk.splayerTest",
                          receive ? onMessage : NULL, NULL, NULL, &err);
    if (conn == NULL) {
        fprintf(stderr, "cannot join the bus: %d\n", err);
        return 1;
    }
    DLK_LOG(LOG_Info, "consumer %s up\n", receive ? "receiver" : "sender");
    uv_timer_init(loop, &g_timer);
    if (receive) {
        printf("ready\n");
        fflush(stdout);
        uv_timer_start(&g_timer, onGiveUp, 30000, 0);
    } else {
        int rc = DBusSendToCommand(NULL, "quorvia.dlk.kplayerTest", 0x4242u, "ping");
        printf("sent: %d\n", rc);
        fflush(stdout);
        if (rc != 0) return 1;
        uv_timer_start(&g_timer, onSent, 300, 0);
    }
    RunUVLoop();
    return 0;
}
