/*
 * A plain C11 module: includes only <dlk.h>, takes the address of every
 * exported function of every family (so the shared library must export them
 * and the headers must be C), then initialises logging, logs at every level
 * and finds each line on the console, in ./NAME_PID.log and at a UDP
 * collector on loopback.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlk.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* A common type for functions of different signatures. C allows a function pointer to be cast to
   another function pointer type and compared, but a call through the wrong type is undefined, so
   entries are never called. */
typedef void (*AnyFn)(void);

/* The addresses are needed when the program is linked: a function the headers do not declare stops
   the compile, and one the library does not export stops the link. */
static const AnyFn kEveryFamily[] = {
    /* bus */
    (AnyFn)DBusWithLibuvInit,
    (AnyFn)DBusWithLibuvCfgInit,
    (AnyFn)RunUVLoop,
    (AnyFn)GetDBusDefaultLoop,
    (AnyFn)DBusLibuvGetRuntime,
    (AnyFn)DBusLibGetModName,
    (AnyFn)SetHBLAutoExit,
    (AnyFn)GetServerModeFromCC,
    (AnyFn)DBusSendToCommand,
    (AnyFn)DBusBoardcastCommand,
    (AnyFn)DBusJsonSendToCommand,
    (AnyFn)DBusJsonBoardcastCommand,
    (AnyFn)DBusJsonSendToCommandAsync,
    (AnyFn)DBusGetMessage,
    (AnyFn)DBusMsgCleanup,
    (AnyFn)CurrentIsWorkDay,
    (AnyFn)IsHolidayDBSynced,
    (AnyFn)GetCurrWIFIConnStatus,
    /* log */
    (AnyFn)DLK_LOG,
    (AnyFn)DLK_LOG_UNTAG,
    (AnyFn)DLK_LogRawString,
    (AnyFn)DLK_LogStrWithoutPrint,
    (AnyFn)DLK_EnableLogLevel,
    (AnyFn)DLK_EnableLogOut,
    (AnyFn)DLK_DisableLogOut,
    (AnyFn)LogLevelToStr,
    (AnyFn)LogLeveToString,
    (AnyFn)DLK_RunLogService,
    (AnyFn)DLK_InitLOG,
    (AnyFn)UpgradLogConfigure,
    (AnyFn)HttpPostLogFile,
    /* transfers and mail */
    (AnyFn)InetInit,
    (AnyFn)InetUnInit,
    (AnyFn)InetHttpDlFileAsync,
    (AnyFn)InetCancelDownload,
    (AnyFn)InetHttpUploadFileSync,
    (AnyFn)InetHttpWebServicePostAsync,
    (AnyFn)InetSmtpSendEmail,
    /* alarms */
    (AnyFn)AlarmTimerInit,
    (AnyFn)AlarmTimerCleanup,
    (AnyFn)AlarmTimerAdd,
    (AnyFn)AlarmTimerRemove,
    (AnyFn)DumpTimerRepeatModeString,
    /* ring buffer, hex, skins, JSON hooks */
    (AnyFn)roundup_pow_of_two,
    (AnyFn)__kfifo_alloc,
    (AnyFn)__kfifo_free,
    (AnyFn)__kfifo_init,
    (AnyFn)__kfifo_in,
    (AnyFn)__kfifo_out_peek,
    (AnyFn)__kfifo_out,
    (AnyFn)__kfifo_max_r,
    (AnyFn)__kfifo_len_r,
    (AnyFn)__kfifo_in_r,
    (AnyFn)__kfifo_out_peek_r,
    (AnyFn)__kfifo_out_r,
    (AnyFn)__kfifo_skip_r,
    (AnyFn)DLK_bin2hex,
    (AnyFn)hex_to_bin,
    (AnyFn)hex_dump_to_buffer,
    (AnyFn)print_hex_dump,
    (AnyFn)print_hex_dump_bytes,
    (AnyFn)format_hex_buf,
    (AnyFn)InitSkinRomDatabase,
    (AnyFn)s2j_init,
};

/* The same table drives the logging loop and the search in allLevelsIn, so a level added here is
   both logged and expected at all three outputs. */
static const int kLevels[] = {LOG_Fatal, LOG_Error, LOG_Warn, LOG_Debug, LOG_Info,
                              LOG_Test,  LOG_Call,  LOG_Devp, LOG_Step,  LOG_Unknown};
/* Cast to int so that the int loop counters are not compared with an unsigned size_t. */
#define LEVEL_COUNT ((int)(sizeof kLevels / sizeof kLevels[0]))

/* Returns 1 so that main can use it directly as its exit status, or negate it to clear a success
   flag. */
static int fail(const char* what) {
    fprintf(stderr, "c_api_test: %s (errno %d)\n", what, errno);
    return 1;
}

/* Returns the whole file as a NUL-terminated string that the caller frees, or NULL when it cannot
   be opened or memory runs out. An empty file gives an empty string. */
static char* readAll(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 1 << 16, len = 0;
    /* The extra byte holds the terminator even when len reaches cap. */
    char* buf = malloc(cap + 1);
    size_t n;
    while (buf != NULL && (n = fread(buf + len, 1, cap - len, f)) > 0) {
        len += n;
        /* Growing as soon as the buffer is full, say from 65536 to 131072, keeps the next fread
           from asking for zero bytes, whose result of 0 would look like the end of the file. */
        if (len == cap) {
            cap *= 2;
            char* grown = realloc(buf, cap + 1);
            /* A failed realloc leaves the old block allocated, so it is freed here. */
            if (grown == NULL) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = grown;
        }
    }
    fclose(f);
    if (buf != NULL) buf[len] = '\0';
    return buf;
}

/* A substring search, so whatever the logger puts around a line, and the order of the lines, do
   not matter. NULL text, as from a file not there yet, counts as incomplete. */
static int allLevelsIn(const char* text) {
    char want[64];
    for (int i = 0; i < LEVEL_COUNT; ++i) {
        snprintf(want, sizeof want, "c-api line %s", LogLeveToString((unsigned)kLevels[i]));
        if (text == NULL || strstr(text, want) == NULL) return 0;
    }
    return 1;
}

int main(void) {
    for (size_t i = 0; i < sizeof kEveryFamily / sizeof kEveryFamily[0]; ++i) {
        if (kEveryFamily[i] == NULL) return fail("an exported function has no address");
    }

    /* mkdtemp writes the name into the array. The relative paths below all depend on the chdir. */
    char dir[] = "/tmp/dlk-c-api-XXXXXX";
    if (mkdtemp(dir) == NULL || chdir(dir) != 0) return fail("no working directory");

    int collector = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addrLen = sizeof addr;
    /* Port 0, left by the memset, lets the kernel pick a free port; getsockname then stores it in
       addr for the configuration. */
    if (collector < 0 || bind(collector, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        getsockname(collector, (struct sockaddr*)&addr, &addrLen) != 0) {
        return fail("no UDP collector");
    }
    /* Each recv gives up after 200 ms, so the 50 tries below end after about 10 seconds of
       silence. */
    struct timeval wait = {0, 200000};
    setsockopt(collector, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    FILE* cfg = fopen("config.json", "w");
    if (cfg == NULL) return fail("cannot write the configuration");
    fprintf(cfg,
            "{\"Global\":{\"Log\":{\"Enable\":true,\"Level\":%d,\"LogToFile\":true,"
            "\"LogToUDPServer\":{\"Enable\":true,\"UdpBasePort\":%d,"
            "\"UdpServerIp\":\"127.0.0.1\"}}}}\n",
            0x3FF, ntohs(addr.sin_port));
    fclose(cfg);
    setenv("DLK_CONFIG", "config.json", 1);

    /* The console is standard output: capture it in a file. */
    fflush(stdout);
    if (freopen("console.txt", "w", stdout) == NULL) return fail("cannot capture the console");

    CfgFileInit();
    DLK_InitLOG("c_api", 0, 1);
    DLK_RunLogService();
    for (int i = 0; i < LEVEL_COUNT; ++i) {
        DLK_LOG(kLevels[i], "c-api line %s\n", LogLeveToString((unsigned)kLevels[i]));
    }

    char udpText[1 << 16];
    size_t udpLen = 0;
    udpText[0] = '\0';
    for (int tries = 0; tries < 50 && !allLevelsIn(udpText); ++tries) {
        unsigned char dgram[4096];
        ssize_t n = recv(collector, dgram, sizeof dgram, 0);
        /* The text is taken from byte 18 on: a datagram of 50 bytes adds 32. The first test also
           rejects the -1 of a timeout before the subtraction, and the strict comparison leaves
           room for the terminator. */
        if (n > 18 && udpLen + (size_t)(n - 18) < sizeof udpText) {
            memcpy(udpText + udpLen, dgram + 18, (size_t)(n - 18));
            udpLen += (size_t)(n - 18);
            udpText[udpLen] = '\0';
        }
    }

    char logPath[64];
    /* The expected name starts with c_api_test, not with the "c_api" passed to DLK_InitLOG. */
    snprintf(logPath, sizeof logPath, "./c_api_test_%d.log", (int)getpid());
    char* fileText = NULL;
    char* consoleText = NULL;
    /* Both files may still be growing, so each round rereads them whole, up to 100 times with 20
       ms between. Standard output is now a file and fully buffered, hence the fflush before each
       read. */
    for (int tries = 0; tries < 100; ++tries) {
        free(fileText);
        free(consoleText);
        fflush(stdout);
        fileText = readAll(logPath);
        consoleText = readAll("console.txt");
        if (allLevelsIn(fileText) && allLevelsIn(consoleText)) break;
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, NULL);
    }

    int ok = 1;
    /* fail returns 1, so the negation sets ok to 0. No check returns early, so one run reports
       every output that lacks a line. */
    if (!allLevelsIn(udpText)) ok = !fail("not every level reached the UDP collector");
    if (!allLevelsIn(fileText)) ok = !fail("not every level reached the log file");
    if (!allLevelsIn(consoleText)) ok = !fail("not every level reached the console");
    free(fileText);
    free(consoleText);
    unlink(logPath);
    unlink("console.txt");
    unlink("config.json");
    /* rmdir removes only an empty directory, so the files go first. */
    if (chdir("/") == 0) rmdir(dir);
    /* Goes to standard error because standard output was redirected to the captured file. */
    fprintf(stderr, "c_api_test: %s\n",
            ok ? "every level on the console, in the file and at the collector" : "FAILED");
    return ok ? 0 : 1;
}
