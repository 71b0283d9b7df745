/*
 * log_demo - logging on its own: every level in its console colour, the log
 * file ./log_demo_PID.log, and one UDP datagram per line to the collector
 * named by the configuration (env DLK_CONFIG, read by libdlk-host).
 */
#include <dlk.h>
#include <stdio.h>
#include <time.h>

static void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

int main(void) {
    static const int levels[] = {LOG_Fatal, LOG_Error, LOG_Warn, LOG_Debug, LOG_Info,
                                 LOG_Test,  LOG_Call,  LOG_Devp, LOG_Step,  LOG_Unknown};
    size_t i;

    DLK_InitLOG("log_demo", 0, 1);
    DLK_EnableLogLevel(LOG_All, 1); /* every level, for the demo */
    DLK_RunLogService();

    for (i = 0; i < sizeof levels / sizeof levels[0]; ++i) {
        DLK_LOG(levels[i], "%-11s [%s] a line at this level\n",
                LogLeveToString((unsigned)levels[i]), LogLevelToStr((unsigned)levels[i]));
    }
    DLK_LOG_UNTAG(LOG_Info, "an untagged line: no time stamp, no letter\n");
    DLK_LogRawString(LOG_Warn, "a raw string, %d not formatted\n");
    DLK_LogStrWithoutPrint(LOG_Info, "this line goes to the file and the collector only\n");

    pause_ms(300); /* the output thread writes within a few milliseconds */
    printf("log file: %s_<pid>.log in the working directory\n", "log_demo");
    fflush(stdout);
    return 0;
}
