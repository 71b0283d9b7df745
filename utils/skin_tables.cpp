// Exported entry of the skin resource tables.
#include "dlk_skins.h"

#include "utils/skin_vtab.h"

extern "C" DLK_API int InitSkinRomDatabase(struct sqlite3* db) noexcept {
    return dlk::util::registerSkinModules(db);
}
