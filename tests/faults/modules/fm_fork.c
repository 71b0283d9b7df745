/*
 * fm_fork - a module that starts a helper program right after start-up, as
 * modules do (fork, then exec; the exec fails here, so the child ends with
 * exit(127) as a shell does for a missing command).
 *
 * Usage: fm_fork
 * Events: READY pid, CHILD pid, then REAPED status once the child ended
 * (the harness judges how long that may take).
 */
#include <sys/wait.h>

#include "fm_common.h"

static uv_timer_t g_wait;
static pid_t g_child;

static void onWait(uv_timer_t* t) {
    int status = 0;
    pid_t r = waitpid(g_child, &status, WNOHANG);
    if (r == g_child) {
        fm_event("REAPED %d", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        uv_timer_stop(t);
    }
}

int main(void) {
    if (fm_join(DLK_BUS_NAME_CONFIG, NULL) != 0) return 1;
    g_child = fork();
    if (g_child == 0) {
        execl("/nonexistent/helper", "helper", (char*)NULL);
        exit(127);
    }
    fm_event("CHILD %d", (int)g_child);
    uv_timer_init(uv_default_loop(), &g_wait);
    uv_timer_start(&g_wait, onWait, 10, 10);
    RunUVLoop();
    return 0;
}
