/*
 * dlk_modules.h - the names of the device's 24 modules, so that no module
 * spells a bus name by hand.
 *
 * For every module MODULE_X of dlk_bus.h (its ModuleId) there are
 *   DLK_BUS_NAME_X    its well-known bus name  ("quorvia.dlk.player")
 *   DLK_OBJ_PATH_X    its object path          ("/quorvia/dlk/player")
 *   DLK_SHORT_NAME_X  the text after the last '.' of the bus name ("player")
 * as string literals (usable in constant expressions and in switch-free
 * tables), DLK_MODULE_LIST(X) to generate code per module, and
 * DLK_MODULE_TABLE, a static table in ModuleId order. DLK_MODULE_LIST is
 * the one place the modules are written: the library's own module table, the
 * reference host's names and the per-module macros are all made from it.
 *
 * Header only: nothing here is exported by libdlk. Plain C11 and C++.
 */
#ifndef DLK_MODULES_H
#define DLK_MODULES_H

#include <stdint.h>
#include <string.h>

#include "dlk_bus.h"

/* X(ENUM_SUFFIX, ModuleId, short name, bus name, object path), in ModuleId
 * order. */
/* clang-format off */
#define DLK_MODULE_LIST(X) \
    X(CONTROLLER, MODULE_CONTROLLER, "controller", "quorvia.dlk.controller", "/quorvia/dlk/controller") \
    X(ALARM, MODULE_ALARM, "alarm", "quorvia.dlk.alarm", "/quorvia/dlk/alarm") \
    X(CALL, MODULE_CALL, "call", "quorvia.dlk.call", "/quorvia/dlk/call") \
    X(VOICE_ENGINE, MODULE_VOICE_ENGINE, "voice_engine", "quorvia.dlk.voice_engine", "/quorvia/dlk/voice_engine") \
    X(PLAYER, MODULE_PLAYER, "player", "quorvia.dlk.player", "/quorvia/dlk/player") \
    X(CONFIG, MODULE_CONFIG, "config", "quorvia.dlk.config", "/quorvia/dlk/config") \
    X(OTA, MODULE_OTA, "ota", "quorvia.dlk.ota", "/quorvia/dlk/ota") \
    X(WIFI, MODULE_WIFI, "wifi", "quorvia.dlk.wifi", "/quorvia/dlk/wifi") \
    X(BT, MODULE_BT, "bt", "quorvia.dlk.bt", "/quorvia/dlk/bt") \
    X(KPLAYER, MODULE_KPLAYER, "kplayer", "quorvia.dlk.kplayer", "/quorvia/dlk/kplayer") \
    X(KPLAYER_TEST, MODULE_KPLAYER_TEST, "kplayerTest", "quorvia.dlk.kplayerTest", "/quorvia/dlk/kplayerTest") \
    X(SPLAYER, MODULE_SPLAYER, "splayer", "quorvia.dlk.splayer", "/quorvia/dlk/splayer") \
    X(SPLAYER_TEST, MODULE_SPLAYER_TEST, "splayerTest", "quorvia.dlk.splayerTest", "/quorvia/dlk/splayerTest") \
    X(LIGHT_MCU, MODULE_LIGHT_MCU, "light_mcu", "quorvia.dlk.light_mcu", "/quorvia/dlk/light_mcu") \
    X(BLUKC, MODULE_BLUKC, "blukc", "quorvia.dlk.blukc", "/quorvia/dlk/blukc") \
    X(BLUEKC_TEST, MODULE_BLUEKC_TEST, "bluekcTest", "quorvia.dlk.bluekcTest", "/quorvia/dlk/bluekcTest") \
    X(MANUFACTURE, MODULE_MANUFACTURE, "manufacture", "quorvia.dlk.manufacture", "/quorvia/dlk/manufacture") \
    X(BTDEMO, MODULE_BTDEMO, "btdemo", "quorvia.dlk.btdemo", "/quorvia/dlk/btdemo") \
    X(SKINS, MODULE_SKINS, "skins", "quorvia.dlk.skins", "/quorvia/dlk/skins") \
    X(LOGCTRL, MODULE_LOGCTRL, "logCtrl", "quorvia.dlk.logCtrl", "/quorvia/dlk/logCtrl") \
    X(WIRELESS_TEST, MODULE_WIRELESS_TEST, "wirelessTest", "quorvia.dlk.wirelessTest", "/quorvia/dlk/wirelessTest") \
    X(WIRELESS_TEST_DEMO, MODULE_WIRELESS_TEST_DEMO, "wirelessTestDemo", "quorvia.dlk.wirelessTestDemo", "/quorvia/dlk/wirelessTestDemo") \
    X(MANUFACTURE_CONTROLLER, MODULE_MANUFACTURE_CONTROLLER, "manufacture_controller", "quorvia.dlk.manufacture_controller", "/quorvia/dlk/manufacture_controller") \
    X(WIFI_DEMO, MODULE_WIFI_DEMO, "wifiDemo", "quorvia.dlk.wifiDemo", "/quorvia/dlk/wifiDemo")
/* clang-format on */

/* DLK_BUS_NAME_X, DLK_OBJ_PATH_X and DLK_SHORT_NAME_X, written from the list
 * above by the build. */
#include "dlk_module_names.h"

/* The number of rows: MODULE_MAX as an unsigned constant. */
#define DLK_MODULE_COUNT 24u

/* One module's names. */
typedef struct {
    uint32_t modId;
    const char* pShortName;
    const char* pBusName;
    const char* pObjPath;
} DlkModuleNames;

#define DLK_MODULE_ROW_(suffix, id, shortName, busName, objPath) {id, shortName, busName, objPath},
/* Rows 0..DLK_MODULE_COUNT-1 in ModuleId order. */
static const DlkModuleNames DLK_MODULE_TABLE[DLK_MODULE_COUNT] = {DLK_MODULE_LIST(DLK_MODULE_ROW_)};
#undef DLK_MODULE_ROW_

/* The row of a ModuleId, or NULL when out of range. */
static inline const DlkModuleNames* DlkModuleById(uint32_t modId) {
    return modId < DLK_MODULE_COUNT ? &DLK_MODULE_TABLE[modId] : NULL;
}

/* The row whose short name or bus name equals pName, or NULL (also for a
 * NULL pName). */
static inline const DlkModuleNames* DlkModuleByName(const char* pName) {
    uint32_t i;
    if (pName == NULL) return NULL;
    for (i = 0; i < DLK_MODULE_COUNT; ++i) {
        if (strcmp(DLK_MODULE_TABLE[i].pShortName, pName) == 0 ||
            strcmp(DLK_MODULE_TABLE[i].pBusName, pName) == 0) {
            return &DLK_MODULE_TABLE[i];
        }
    }
    return NULL;
}

#endif /* DLK_MODULES_H */
