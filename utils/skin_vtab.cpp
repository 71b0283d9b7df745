// "ModuleSkin" and "ModuleRes": the host's skin items as SQL tables.
//
// Both modules scan the same items, ids 1 up to (not including) the host's
// count, read afresh on every step; they differ only in the declared columns
// and in how a column is taken from an item. Every query is a full scan
// (best index sets nothing, SQLite applies the WHERE clause itself), and the
// update slot is empty, so SQLite refuses every write. Text values are the
// host's own strings handed over without a copy: the host keeps its items
// alive while a statement runs.
#include "utils/skin_vtab.h"

#include <cstring>
#include <new>
#include <string>

#include "common/c_boundary.h"
#include "dlk_host.h"

namespace dlk::util {

namespace {

constexpr const char* kSkinModuleName = "ModuleSkin";
constexpr const char* kResModuleName = "ModuleRes";
// Fills the "%s" of both schemas, so the declared names are skin and res.
constexpr const char* kTablePrefix = "";

// A column whose value comes from a host item (or a text of one) is NULL
// when the host has no item for the id or no text in it, so it is declared
// without NOT NULL: SQLite trusts a NOT NULL declaration and would answer
// "x IS NULL" false and "x IS NOT NULL" true without reading the column.
// Names, types and order are as the tables have always had them.
constexpr const char* kResSchema =
    "CREATE TABLE IF NOT EXISTS %sres (ID             INTEGER PRIMARY KEY "
    "AUTOINCREMENT,resVersion     TEXT,localPath      TEXT,serverURL      TEXT,md5Chksum      "
    "TEXT);";
constexpr const char* kSkinSchema =
    "CREATE TABLE IF NOT EXISTS %sskin (ID             INTEGER PRIMARY KEY "
    "AUTOINCREMENT,keyName        TEXT,resType        INTEGER,priority       INTEGER        NOT "
    "NULL,resID          INTEGER        NOT NULL,resReadme      TEXT           NOT NULL DEFAULT "
    "'');";

struct SkinTable {
    sqlite3_vtab base;  // first: SQLite sees only this part
    sqlite3* db;
    char* pName;  // the name given in CREATE VIRTUAL TABLE
};

struct SkinCursor {
    sqlite3_vtab_cursor base;  // first: SQLite sees only this part
    int iRowId;
    int bEof;
};

// SQLite finds a module by its name in any letter case and hands over the
// name as the statement spelt it, so the name is compared the same way: the
// declared columns always belong to the module whose column function runs.
std::string schemaFor(const char* moduleName) {
    std::string text;
    text.reserve(100);
    text = sqlite3_stricmp(moduleName, kResModuleName) == 0 ? kResSchema : kSkinSchema;
    text.replace(text.find("%s"), 2, kTablePrefix);
    return text;
}

int __skin_res_create(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** ppVtab,
                      char**) {
    auto* table = static_cast<SkinTable*>(sqlite3_malloc(sizeof(SkinTable)));
    if (table == nullptr) return SQLITE_NOMEM;
    std::memset(table, 0, sizeof *table);
    table->db = db;
    table->pName = sqlite3_mprintf("%s", argc > 2 ? argv[2] : "");
    if (table->pName == nullptr) {
        sqlite3_free(table);
        return SQLITE_NOMEM;
    }
    std::string schema;
    try {
        schema = schemaFor(argc > 0 ? argv[0] : "");
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
    if (sqlite3_declare_vtab(db, schema.c_str()) != SQLITE_OK) {
        sqlite3_free(table->pName);
        sqlite3_free(table);
        return SQLITE_ERROR;
    }
    *ppVtab = &table->base;
    return SQLITE_OK;
}

int __skin_res_connect(sqlite3* db, void* pAux, int argc, const char* const* argv,
                       sqlite3_vtab** ppVtab, char** pzErr) {
    return __skin_res_create(db, pAux, argc, argv, ppVtab, pzErr);
}

int __skin_res_best_index(sqlite3_vtab*, sqlite3_index_info*) { return SQLITE_OK; }

int __skin_res_destroy(sqlite3_vtab* pVtab) {
    auto* table = reinterpret_cast<SkinTable*>(pVtab);
    sqlite3_free(table->pName);
    sqlite3_free(table);
    return SQLITE_OK;
}

int __skin_res_disconnect(sqlite3_vtab* pVtab) { return __skin_res_destroy(pVtab); }

int __skin_res_open(sqlite3_vtab*, sqlite3_vtab_cursor** ppCursor) {
    auto* cursor = static_cast<SkinCursor*>(sqlite3_malloc(sizeof(SkinCursor)));
    if (cursor == nullptr) return SQLITE_NOMEM;
    std::memset(cursor, 0, sizeof *cursor);
    *ppCursor = &cursor->base;
    return SQLITE_OK;
}

int __skin_res_close(sqlite3_vtab_cursor* pCursor) {
    sqlite3_free(pCursor);
    return SQLITE_OK;
}

SkinCursor& cursorOf(sqlite3_vtab_cursor* pCursor) {
    return *reinterpret_cast<SkinCursor*>(pCursor);
}

int __skin_res_filter(sqlite3_vtab_cursor* pCursor, int, const char*, int, sqlite3_value**) {
    SkinCursor& cursor = cursorOf(pCursor);
    cursor.bEof = 0;
    cursor.iRowId = 1;
    if (SkinsDefaultSize() <= 1) cursor.bEof = 1;
    return SQLITE_OK;
}

int __skin_res_next(sqlite3_vtab_cursor* pCursor) {
    SkinCursor& cursor = cursorOf(pCursor);
    cursor.iRowId += 1;
    if (static_cast<unsigned>(cursor.iRowId) >= SkinsDefaultSize()) cursor.bEof = 1;
    return SQLITE_OK;
}

int __skin_res_eof(sqlite3_vtab_cursor* pCursor) { return cursorOf(pCursor).bEof; }

int __skin_res_rowid(sqlite3_vtab_cursor* pCursor, sqlite3_int64* pRowid) {
    *pRowid = cursorOf(pCursor).iRowId;
    return SQLITE_OK;
}

// A NULL text pointer of the host gives a NULL value.
void resultHostText(sqlite3_context* ctx, const char* text) {
    sqlite3_result_text(ctx, text, -1, SQLITE_STATIC);
}

int __skin_cfg_column(sqlite3_vtab_cursor* pCursor, sqlite3_context* ctx, int col) {
    const int id = cursorOf(pCursor).iRowId;
    const SkinItem* item = SkinsItemById(id);
    switch (col) {
        case 0:
            sqlite3_result_int(ctx, id);
            break;
        case 1:
            if (item != nullptr) resultHostText(ctx, item->pKeyName);
            break;
        case 2:
            if (item != nullptr) sqlite3_result_int(ctx, item->resType);
            break;
        case 3:
            sqlite3_result_int(ctx, 0);
            break;
        case 4:
            sqlite3_result_int(ctx, id);
            break;
        case 5:
            sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
            break;
        default:
            break;
    }
    return SQLITE_OK;
}

int __skin_res_column(sqlite3_vtab_cursor* pCursor, sqlite3_context* ctx, int col) {
    const int id = cursorOf(pCursor).iRowId;
    const SkinItem* item = SkinsItemById(id);
    if (col == 0) {
        sqlite3_result_int(ctx, id);
        return SQLITE_OK;
    }
    if (item == nullptr) return SQLITE_OK;
    switch (col) {
        case 1:
            resultHostText(ctx, item->pVersion);
            break;
        case 2:
        case 3:
            resultHostText(ctx, item->pLocation);
            break;
        case 4:
            resultHostText(ctx, item->pMd5);
            break;
        default:
            break;
    }
    return SQLITE_OK;
}

sqlite3_module makeModule(int (*column)(sqlite3_vtab_cursor*, sqlite3_context*, int)) {
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = __skin_res_create;
    m.xConnect = __skin_res_connect;
    m.xBestIndex = __skin_res_best_index;
    m.xDisconnect = __skin_res_disconnect;
    m.xDestroy = __skin_res_destroy;
    m.xOpen = __skin_res_open;
    m.xClose = __skin_res_close;
    m.xFilter = __skin_res_filter;
    m.xNext = __skin_res_next;
    m.xEof = __skin_res_eof;
    m.xColumn = column;
    m.xRowid = __skin_res_rowid;
    return m;
}

const sqlite3_module g_SkinModule = makeModule(__skin_cfg_column);
const sqlite3_module g_ResModule = makeModule(__skin_res_column);

}  // namespace

int registerSkinModules(sqlite3* db) noexcept {
    if (db == nullptr) return kSkinRegisterFailed;
    if (sqlite3_create_module(db, kSkinModuleName, &g_SkinModule, nullptr) != SQLITE_OK) {
        return kSkinRegisterFailed;
    }
    if (sqlite3_create_module(db, kResModuleName, &g_ResModule, nullptr) != SQLITE_OK) {
        return kSkinRegisterFailed;
    }
    return 0;
}

}  // namespace dlk::util
