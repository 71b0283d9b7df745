/*
 * rpc - a request/response pair over the bus.
 *
 *   dlk-example-rpc service          joins as the config module (5) and
 *                                    answers requests for settings
 *   dlk-example-rpc client KEY...    joins as the call module (2), asks for
 *                                    each KEY and prints the answers
 *
 * The bus carries commands, not calls: a request and its answer are two
 * messages. The protocol here:
 *   request  RPC_CMD_GET    "<seq> <key>"          client -> service
 *   answer   RPC_CMD_VALUE  "<seq> <key>=<value>"  service -> the sender
 *            RPC_CMD_ERROR  "<seq> unknown key <key>"
 * The service answers whoever asked, by the sender's module id
 * (msg->srcModule, which the library has checked against the sender's bus
 * name). The client matches answers to requests by <seq> and gives up on
 * those still open after 5 s: exit 0 when every key got a value, 1 when one
 * was unknown, 3 on a time-out.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uv.h>

#include "dlk.h"

enum { RPC_CMD_GET = 0x5001, RPC_CMD_VALUE = 0x5002, RPC_CMD_ERROR = 0x5003 };

static const struct {
    const char* key;
    const char* value;
} kSettings[] = {{"volume", "30"}, {"language", "en"}, {"alarm.snooze", "9"}};

/* ---- service ------------------------------------------------------------ */

static int onRequest(uv_loop_t* loop, DBusConnection* conn, BusMessage* msg) {
    (void)loop;
    (void)conn;
    if (msg->busCmd != RPC_CMD_GET) return 0;
    unsigned seq = 0;
    char key[128] = "";
    if (sscanf(msg->pMsg, "%u %127s", &seq, key) != 2) return 0;
    const DlkModuleNames* asker = DlkModuleById(msg->srcModule);
    if (asker == NULL) return 0;
    char answer[256];
    uint32_t cmd = RPC_CMD_ERROR;
    snprintf(answer, sizeof answer, "%u unknown key %s", seq, key);
    for (size_t i = 0; i < sizeof kSettings / sizeof kSettings[0]; ++i) {
        if (strcmp(kSettings[i].key, key) == 0) {
            snprintf(answer, sizeof answer, "%u %s=%s", seq, key, kSettings[i].value);
            cmd = RPC_CMD_VALUE;
        }
    }
    int rc = DBusSendToCommand(NULL, asker->pBusName, cmd, answer);
    printf("service: %s asked for %s: answered (code %d)\n", asker->pShortName, key, rc);
    fflush(stdout);
    return 0;
}

/* ---- client ------------------------------------------------------------- */

static int g_open;    /* requests without an answer */
static int g_unknown; /* answers that were errors */
static uv_timer_t g_timeout;

static int onAnswer(uv_loop_t* loop, DBusConnection* conn, BusMessage* msg) {
    (void)loop;
    (void)conn;
    if (msg->srcModule != MODULE_CONFIG) return 0;
    if (msg->busCmd != RPC_CMD_VALUE && msg->busCmd != RPC_CMD_ERROR) return 0;
    printf("%s\n", msg->pMsg);
    fflush(stdout);
    if (msg->busCmd == RPC_CMD_ERROR) ++g_unknown;
    if (--g_open == 0) exit(g_unknown == 0 ? 0 : 1);
    return 0;
}

static void onTimeout(uv_timer_t* t) {
    (void)t;
    printf("no answer to %d request(s) within 5 s\n", g_open);
    fflush(stdout);
    exit(3);
}

int main(int argc, char** argv) {
    const int service = argc == 2 && strcmp(argv[1], "service") == 0;
    if (!service && !(argc > 2 && strcmp(argv[1], "client") == 0)) {
        fprintf(stderr, "usage: dlk-example-rpc service | client KEY...\n");
        return 2;
    }
    uv_loop_t* loop = uv_default_loop();
    int err = 0;
    if (DBusWithLibuvInit(loop, service ? DLK_BUS_NAME_CONFIG : DLK_BUS_NAME_CALL,
                          service ? onRequest : onAnswer, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "dlk-example-rpc: cannot join the bus: %d\n", err);
        return 1;
    }
    if (service) {
        printf("service: ready\n");
        fflush(stdout);
    } else {
        for (int i = 2; i < argc; ++i) {
            char request[256];
            snprintf(request, sizeof request, "%d %s", i - 1, argv[i]);
            int rc = DBusSendToCommand(NULL, DLK_BUS_NAME_CONFIG, RPC_CMD_GET, request);
            if (rc != 0) {
                printf("request %s not sent: %d%s\n", argv[i], rc,
                       rc == DLK_BUS_NOT_RUNNING ? " (the service is not running)" : "");
                return 1;
            }
            ++g_open;
        }
        uv_timer_init(loop, &g_timeout);
        uv_timer_start(&g_timeout, onTimeout, 5000, 0);
    }
    RunUVLoop();
    return 0;
}
