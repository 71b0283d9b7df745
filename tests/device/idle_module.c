/*
 * A module that joins the bus and then does nothing: what an idle module of
 * the device costs. Prints "ready" once start-up returned, then runs its loop
 * until it is stopped.
 *
 *   idle_module BUS_NAME
 */
#include <stdio.h>

#include <uv.h>

#include "dlk.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: idle_module BUS_NAME\n");
        return 2;
    }
    int err = 0;
    DBusConnection* conn = DBusWithLibuvInit(uv_default_loop(), argv[1], NULL, NULL, NULL, &err);
    if (conn == NULL) {
        fprintf(stderr, "cannot join the bus: %d\n", err);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    RunUVLoop();
    return 0;
}
