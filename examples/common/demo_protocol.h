/*
 * demo_protocol.h - what the three example modules say to each other.
 *
 * Command numbers below 0x0900 and from 0x1000 up belong to the modules; the
 * library keeps 0x0900-0x0906, 0x0B07, 0xF100, 0xF101 and 0xF300 for itself.
 */
#ifndef DEMO_PROTOCOL_H
#define DEMO_PROTOCOL_H

#include <dlk_modules.h>
#include <stdint.h>

/* alarm -> player: an alarm fired. Text: {"alarm":"WORKDAY","timer":2,"ring":1,"at":"07:30:00"} */
#define DEMO_CMD_ALARM_RING 0x1001u

/* Library commands the controller serves or sends. */
#define BUS_CMD_WORKDAY_REQUEST 0xF100u /* any module -> controller */
#define BUS_CMD_WORKDAY_TABLE 0xF101u   /* controller -> the module that asked */
/* The answer 0xF101 carries a WorkDayTable (structure type 8) with the full
 * year (2027); when the controller holds no table for the year asked, the
 * answer's year is the negated full year (-2027), holidayDBSynced 0 and
 * every day flag 0. */
#define BUS_CMD_WIFI_STATUS 0x0B07u /* controller -> everybody (broadcast) */

/* The bus name of a ModuleId (a module answers whoever asked), or NULL. */
static inline const char* demoBusName(uint32_t modId) {
    const DlkModuleNames* row = DlkModuleById(modId);
    return row != NULL ? row->pBusName : NULL;
}

#endif /* DEMO_PROTOCOL_H */
