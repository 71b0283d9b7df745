/*
 * <dlk_modules.h> and the version macros from plain C11: the table, the
 * look-ups and the per-module macros compile without warnings and agree.
 * Exit 0 when they do.
 */
#include <dlk.h>
#include <stdio.h>
#include <string.h>

static const char* const kPlayer = DLK_BUS_NAME_PLAYER;

int main(void) {
    const DlkModuleNames* row = DlkModuleByName("player");
    const DlkModuleNames* byBus = DlkModuleByName(kPlayer);
    if (row == NULL || byBus != row || row->modId != MODULE_PLAYER) return 1;
    if (DlkModuleById(MODULE_PLAYER) != row || DlkModuleById(DLK_MODULE_COUNT) != NULL) return 2;
    if (strcmp(row->pObjPath, DLK_OBJ_PATH_PLAYER) != 0) return 3;
    if (strcmp(DLK_MODULE_TABLE[MODULE_WIFI_DEMO].pShortName, DLK_SHORT_NAME_WIFI_DEMO) != 0)
        return 4;
#if DLK_VERSION_NUMBER < DLK_VERSION_ENCODE(1, 0, 0)
    return 5;
#endif
    printf("dlk %s, %u modules\n", DLK_VERSION_STRING, DLK_MODULE_COUNT);
    return 0;
}
