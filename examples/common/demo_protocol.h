/*
 * demo_protocol.h - what the three example modules say to each other.
 *
 * Command numbers below 0x0900 and from 0x1000 up belong to the modules; the
 * library keeps 0x0900-0x0906, 0x0B07, 0xF100, 0xF101 and 0xF300 for itself.
 */
#ifndef DEMO_PROTOCOL_H
#define DEMO_PROTOCOL_H

#include <stdint.h>

/* alarm -> player: an alarm fired. Text: {"alarm":"WORKDAY","timer":2,"ring":1,"at":"07:30:00"} */
#define DEMO_CMD_ALARM_RING 0x1001u

/* Library commands the controller serves or sends. */
#define BUS_CMD_WORKDAY_REQUEST 0xF100u /* any module -> controller */
#define BUS_CMD_WORKDAY_TABLE 0xF101u   /* controller -> the module that asked */
#define BUS_CMD_WIFI_STATUS 0x0B07u     /* controller -> everybody (broadcast) */

/* Bus names by ModuleId. The library does not export its module table, so a
 * module that answers whoever asked keeps the names it needs itself. */
static const char* const kDemoBusNames[24] = {
    "quorvia.dlk.controller",
    "quorvia.dlk.alarm",
    "quorvia.dlk.call",
    "quorvia.dlk.voice_engine",
    "quorvia.dlk.player",
    "quorvia.dlk.config",
    "quorvia.dlk.ota",
    "quorvia.dlk.wifi",
    "quorvia.dlk.bt",
    "quorvia.dlk.kplayer",
    "quorvia.dlk.kplayerTest",
    "quorvia.dlk.splayer",
    "quorvia.dlk.splayerTest",
    "quorvia.dlk.light_mcu",
    "quorvia.dlk.blukc",
    "quorvia.dlk.bluekcTest",
    "quorvia.dlk.manufacture",
    "quorvia.dlk.btdemo",
    "quorvia.dlk.skins",
    "quorvia.dlk.logCtrl",
    "quorvia.dlk.wirelessTest",
    "quorvia.dlk.wirelessTestDemo",
    "quorvia.dlk.manufacture_controller",
    "quorvia.dlk.wifiDemo",
};

static inline const char* demoBusName(uint32_t modId) {
    return modId < 24 ? kDemoBusNames[modId] : 0;
}

#endif /* DEMO_PROTOCOL_H */
