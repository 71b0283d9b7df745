/*
 * controller - the example controller module (ModuleId 0).
 *
 * It does the two jobs the library expects of the controller:
 *  - serves the work-day calendar: a module whose alarm needs to know the
 *    work days sends 0xF100 with the year it wants; we answer with 0xF101
 *    and that year's table, built from a JSON calendar file, or - for a
 *    year the calendar does not hold - with 0xF101 whose year is the
 *    negated full year (-2028) and whose day flags are all 0: "no table
 *    for that year", after which the module stops waiting for one;
 *  - broadcasts the Wi-Fi status (0x0B07) every few seconds.
 *
 * Usage: controller CALENDAR.json [--wifi-iface NAME|none]
 *
 * The calendar file lists the exceptions to "Monday to Friday are work
 * days":
 *   { "holidays": ["2026-12-25", "2026-12-26"],   days off
 *     "workdays": ["2026-12-20"],                  make-up work days
 *     "years": [2026, 2027] }                      the years it holds
 * Without "years" every year from 2018 on is served.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <uv.h>

#include "demo_protocol.h"
#include "dlk.h"

static const char* g_calendarPath;
static const char* g_wifiIface = "wlan0";
static uv_timer_t g_wifiTimer;

/* Reads the whole calendar file; NULL when it cannot. Free with free(). */
static char* readFile(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = n >= 0 ? malloc((size_t)n + 1) : NULL;
    if (text != NULL) {
        size_t got = fread(text, 1, (size_t)n, f);
        text[got] = '\0';
    }
    fclose(f);
    return text;
}

/* Day of the year (0-based, like tm_yday) of "YYYY-MM-DD" when it lies in
 * `year`, else -1. */
static int dayOfYear(const char* date, int year) {
    int y, m, d;
    if (date == NULL || sscanf(date, "%d-%d-%d", &y, &m, &d) != 3 || y != year) return -1;
    struct tm tm = {0};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12; /* noon: no daylight-saving edge can move the day */
    if (mktime(&tm) == (time_t)-1) return -1;
    return tm.tm_yday;
}

/* Marks every date of a JSON array of "YYYY-MM-DD" texts with `flag`. */
static void markDates(WorkDayTable* table, const cJSON* dates, uint8_t flag) {
    int n = cJSON_GetArraySize(dates);
    for (int i = 0; i < n; ++i) {
        const cJSON* item = cJSON_GetArrayItem(dates, i);
        int yday = dayOfYear(item != NULL ? item->valuestring : NULL, table->year);
        if (yday >= 0 && yday < 366) table->dayFlags[yday] = flag;
    }
}

/* One year's table: weekends off, then the calendar's exceptions. */
static void buildTable(WorkDayTable* table, int fullYear) {
    memset(table, 0, sizeof *table);
    table->holidayDBSynced = 1;
    table->year = fullYear;
    for (int yday = 0; yday < 366; ++yday) {
        struct tm tm = {0};
        tm.tm_year = fullYear - 1900;
        tm.tm_mday = 1 + yday; /* mktime normalises day 32 of January to 1 February, ... */
        tm.tm_hour = 12;
        mktime(&tm);
        if (tm.tm_year != fullYear - 1900) break; /* day 366 of a common year */
        table->dayFlags[yday] = (tm.tm_wday == 0 || tm.tm_wday == 6) ? 1 : 0;
    }
    char* text = readFile(g_calendarPath);
    cJSON* root = text != NULL ? cJSON_Parse(text) : NULL;
    if (root == NULL) {
        DLK_LOG(LOG_Warn, "calendar %s unreadable: serving plain Monday-Friday weeks\n",
                g_calendarPath);
    } else {
        markDates(table, cJSON_GetObjectItem(root, "holidays"), 1);
        markDates(table, cJSON_GetObjectItem(root, "workdays"), 0);
    }
    cJSON_Delete(root);
    free(text);
}

/* 1 when the calendar holds `fullYear`: it lists no "years", or lists it. */
static int holdsYear(int fullYear) {
    char* text = readFile(g_calendarPath);
    cJSON* root = text != NULL ? cJSON_Parse(text) : NULL;
    const cJSON* years = root != NULL ? cJSON_GetObjectItem(root, "years") : NULL;
    int held = !cJSON_IsArray(years);
    for (int i = 0; !held && i < cJSON_GetArraySize(years); ++i) {
        const cJSON* y = cJSON_GetArrayItem(years, i);
        held = cJSON_IsNumber(y) && (int)y->valuedouble == fullYear;
    }
    cJSON_Delete(root);
    free(text);
    return held;
}

/* Work-day request from any module: answer with the year it asked for, or
 * with "no table" for a year the calendar does not hold. */
static void serveWorkDays(const BusMessage* msg) {
    int err = 0;
    WorkDayTable* request = Json2Struct(msg->pMsg, HOST_STRUCT_WORKDAY, 0, &err);
    /* The request counts years from 1900 (tm_year); a stored table holds the full year. */
    int year = (request != NULL && err == 0) ? request->year + 1900 : 0;
    free(request);
    const char* to = demoBusName(msg->srcModule);
    if (year < 2018 || to == NULL) {
        DLK_LOG(LOG_Error, "bad work-day request from module %u: %s\n", msg->srcModule, msg->pMsg);
        return;
    }
    static WorkDayTable table; /* 374 bytes: keep it off the loop's stack */
    if (holdsYear(year)) {
        buildTable(&table, year);
    } else {
        memset(&table, 0, sizeof table);
        table.year = -year;
    }
    int rc = DBusJsonSendToCommand(NULL, to, BUS_CMD_WORKDAY_TABLE, HOST_STRUCT_WORKDAY, &table, 0);
    printf("controller: sent %s %d work-day table to %s (code %d)\n", table.year > 0 ? "the" : "no",
           year, to, rc);
    fflush(stdout);
    DLK_LOG(LOG_Info, "work-day table %d -> %s: %d\n", year, to, rc);
}

/* Messages for module code (the library keeps its own commands). Runs on the
 * loop thread; msg and its text live only during the call. */
static int onMessage(uv_loop_t* loop, DBusConnection* conn, BusMessage* msg) {
    (void)loop;
    (void)conn;
    if (msg->busCmd == BUS_CMD_WORKDAY_REQUEST && !msg->isBroadcast) {
        serveWorkDays(msg);
    } else {
        printf("controller: cmd 0x%04x from module %u: %s\n", msg->busCmd, msg->srcModule,
               msg->pMsg);
        fflush(stdout);
    }
    return 0;
}

/* 1 when the Wi-Fi interface reports "up". */
static int wifiConnected(void) {
    if (strcmp(g_wifiIface, "none") == 0) return 0;
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%s/operstate", g_wifiIface);
    char* state = readFile(path);
    int up = state != NULL && strncmp(state, "up", 2) == 0;
    free(state);
    return up;
}

static void onWifiTimer(uv_timer_t* timer) {
    (void)timer;
    /* Careful: every module stops its UDP log output while this says
     * connected, so the collector then hears nothing. */
    WifiConnStatus status = {wifiConnected()};
    int rc = DBusJsonBoardcastCommand(NULL, 0xFFFFFFFFu, BUS_CMD_WIFI_STATUS,
                                      HOST_STRUCT_WIFISTATUS, &status, 0);
    DLK_LOG(LOG_Debug, "Wi-Fi status %d broadcast: %d\n", status.connected, rc);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: controller CALENDAR.json [--wifi-iface NAME|none]\n");
        return 2;
    }
    g_calendarPath = argv[1];
    if (argc >= 4 && strcmp(argv[2], "--wifi-iface") == 0) g_wifiIface = argv[3];

    int err = 0;
    uv_loop_t* loop = uv_default_loop();
    if (DBusWithLibuvInit(loop, DLK_BUS_NAME_CONTROLLER, onMessage, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "controller: cannot join the bus: %d\n", err);
        return 1;
    }
    DLK_LOG(LOG_Info, "controller up, calendar %s\n", g_calendarPath);

    uv_timer_init(loop, &g_wifiTimer);
    uv_timer_start(&g_wifiTimer, onWifiTimer, 500, 5000);
    RunUVLoop(); /* never returns */
    return 0;
}
