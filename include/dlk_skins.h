/*
 * dlk_skins.h - the host's skin resource items as two read-only SQL tables.
 *
 * InitSkinRomDatabase registers the virtual-table modules "ModuleSkin" and
 * "ModuleRes" on the caller's connection; the caller then creates tables with
 * CREATE VIRTUAL TABLE name USING ModuleSkin (or ModuleRes) and reads them
 * with SELECT. Both scan the host's items with ids 1 to SkinsDefaultSize()-1:
 *
 *   ModuleSkin: ID, keyName, resType, priority (0), resID (= ID),
 *               resReadme ('')
 *   ModuleRes:  ID, resVersion, localPath, serverURL (= localPath),
 *               md5Chksum
 *
 * An id the host has no item for gives a row whose item columns are NULL.
 * Every query is a full scan (SQLite applies WHERE itself); INSERT, UPDATE
 * and DELETE fail. Texts are the host's own strings, not copied: they must
 * stay valid while a statement runs. The connection stays the caller's; use
 * it from one thread at a time, as SQLite requires.
 */
#ifndef DLK_SKINS_H
#define DLK_SKINS_H

#include "dlk_export.h"

DLK_BEGIN_DECLS

struct sqlite3;

/* 0 when both modules are registered; -1014 when either registration fails
 * (the second is not tried after the first fails) or db is NULL. */
DLK_API int InitSkinRomDatabase(struct sqlite3* db) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_SKINS_H */
