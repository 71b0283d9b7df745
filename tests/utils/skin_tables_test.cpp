// The skin resource tables over the programmable test host: row sets for
// several host counts, the column rules of both modules, items the host does
// not have, WHERE clauses and refused writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "dlk_skins.h"
#include "support/test_host.h"

namespace {

namespace th = dlk::testhost;

using Row = std::vector<std::string>;  // NULL as "<null>"

// Runs SQL against the ModuleSkin and ModuleRes virtual tables and compares the rows with items
// planted in the test host. The fixture opens a fresh in-memory database, calls
// InitSkinRomDatabase and only then creates the two tables, since SQLite must know a module before
// a table can use it. Tests plant items with hostWith and read them back as strings through query.
// The host keeps its state between calls, so SetUp resets it first.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class UtilsSkinTables : public testing::Test {
protected:
    void SetUp() override {
        th::reset();
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        db_.reset(raw);
        ASSERT_EQ(InitSkinRomDatabase(db_.get()), 0);
        exec("CREATE VIRTUAL TABLE skins USING ModuleSkin");
        exec("CREATE VIRTUAL TABLE resources USING ModuleRes");
    }

    // Items 1..count-1 with texts derived from the id; SkinsDefaultSize count.
    void hostWith(unsigned count) {
        // Id 0 is skipped, so hostWith(3) plants items 1 and 2. The fields of an item all differ
        // (item 2 has 20, v2, key2), so swapped columns cannot compare equal.
        for (unsigned id = 1; id < count; ++id) {
            const std::string n = std::to_string(id);
            th::setSkinItem(static_cast<int>(id), static_cast<int>(10 * id), "v" + n, "key" + n,
                            "/res/" + n + ".bin", "md5-" + n);
        }
        th::setSkinCount(count);
    }

    // Returns just the result code, so a test can expect success or refusal. The error text is
    // freed here; sqlite3_free accepts null when there was none.
    int exec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
        sqlite3_free(err);
        return rc;
    }

    std::vector<Row> query(const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        // ASSERT would not compile in a function that returns a value. After a failed prepare raw
        // is null, so the loop is skipped and the caller gets no rows.
        EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_.get());
        std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
        std::vector<Row> rows;
        while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
                // SQLite converts integers to text here, so 10 reads as "10". The pointer is valid
                // only until the next step, hence the copy, and NULL becomes "<null>" to stay
                // distinct from an empty text.
                const auto* text = sqlite3_column_text(stmt.get(), i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
            rows.push_back(row);
        }
        return rows;
    }

    // sqlite3_close refuses while statements are still open, which is why query finalizes its own
    // before returning.
    std::unique_ptr<sqlite3, DbCloser> db_;
};

TEST_F(UtilsSkinTables, ScansIdsOneBelowTheHostCount) {
    // Counts 0 and 1 both give no rows; 0 matters because one less than it wraps in unsigned
    // arithmetic. The tables exist before the host changes, so their rows must follow the count at
    // the time of the query.
    const struct {
        unsigned count;
        std::vector<Row> ids;
    } cases[] = {{0, {}}, {1, {}}, {2, {{"1"}}}, {5, {{"1"}, {"2"}, {"3"}, {"4"}}}};
    for (const auto& c : cases) {
        th::reset();
        hostWith(c.count);
        EXPECT_EQ(query("SELECT ID FROM skins"), c.ids) << c.count;
        EXPECT_EQ(query("SELECT rowid FROM resources"), c.ids) << c.count;
    }
}

TEST_F(UtilsSkinTables, SkinColumnsComeFromTheItem) {
    hostWith(3);
    // resType is ten times the id, as hostWith set it, and resID repeats the id. Priority 0 and
    // the empty resReadme are the same in both rows.
    EXPECT_EQ(query("SELECT * FROM skins"), (std::vector<Row>{{"1", "key1", "10", "0", "1", ""},
                                                              {"2", "key2", "20", "0", "2", ""}}));
}

TEST_F(UtilsSkinTables, ResourceColumnsComeFromTheItem) {
    hostWith(3);
    // The item has a single path, which fills both localPath and serverURL.
    EXPECT_EQ(query("SELECT * FROM resources"),
              (std::vector<Row>{{"1", "v1", "/res/1.bin", "/res/1.bin", "md5-1"},
                                {"2", "v2", "/res/2.bin", "/res/2.bin", "md5-2"}}));
}

TEST_F(UtilsSkinTables, DeclaresTheSchemaColumns) {
    auto names = [&](const char* table) {
        std::vector<Row> r =
            query(std::string("SELECT name, type FROM pragma_table_info('") + table + "')");
        return r;
    };
    EXPECT_EQ(names("skins"), (std::vector<Row>{{"ID", "INTEGER"},
                                                {"keyName", "TEXT"},
                                                {"resType", "INTEGER"},
                                                {"priority", "INTEGER"},
                                                {"resID", "INTEGER"},
                                                {"resReadme", "TEXT"}}));
    EXPECT_EQ(names("resources"), (std::vector<Row>{{"ID", "INTEGER"},
                                                    {"resVersion", "TEXT"},
                                                    {"localPath", "TEXT"},
                                                    {"serverURL", "TEXT"},
                                                    {"md5Chksum", "TEXT"}}));
}

// SQLite matches module names in any letter case; the declared columns must
// still be those of the module that serves the values.
TEST_F(UtilsSkinTables, ModuleNamesInAnyCaseDeclareTheirOwnColumns) {
    hostWith(2);
    const struct {
        const char* module;
        Row columns;
        Row values;
    } cases[] = {
        {"moduleres",
         {"ID", "resVersion", "localPath", "serverURL", "md5Chksum"},
         {"1", "v1", "/res/1.bin", "/res/1.bin", "md5-1"}},
        {"MODULERES",
         {"ID", "resVersion", "localPath", "serverURL", "md5Chksum"},
         {"1", "v1", "/res/1.bin", "/res/1.bin", "md5-1"}},
        {"moduleSKIN",
         {"ID", "keyName", "resType", "priority", "resID", "resReadme"},
         {"1", "key1", "10", "0", "1", ""}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // SQLite passes the module name to the table's constructor as the statement spelled it, so
        // a case-sensitive comparison there would pick the wrong columns. The spellings get
        // separate tables, t0 to t2.
        const std::string table = "t" + std::to_string(n++);
        ASSERT_EQ(exec("CREATE VIRTUAL TABLE " + table + " USING " + c.module), SQLITE_OK)
            << c.module;
        Row columns;
        for (const Row& r : query("SELECT name FROM pragma_table_info('" + table + "')"))
            columns.push_back(r.at(0));
        EXPECT_EQ(columns, c.columns) << c.module;
        EXPECT_EQ(query("SELECT * FROM " + table), std::vector<Row>{c.values}) << c.module;
    }
}

TEST_F(UtilsSkinTables, MissingItemGivesNullItemColumns) {
    hostWith(5);
    // The count stays 5, so row 3 remains and only the columns taken from the item turn NULL. Had
    // these been declared NOT NULL, SQLite could settle IS NULL without reading them.
    th::clearSkinItem(3);
    EXPECT_EQ(query("SELECT * FROM skins WHERE ID = 3"),
              (std::vector<Row>{{"3", "<null>", "<null>", "0", "3", ""}}));
    EXPECT_EQ(query("SELECT * FROM resources WHERE ID = 3"),
              (std::vector<Row>{{"3", "<null>", "<null>", "<null>", "<null>"}}));
    EXPECT_EQ(query("SELECT count(*) FROM skins"), (std::vector<Row>{{"4"}}));
    // The declared columns admit the NULL they give, so SQLite tests it.
    // clang-format off
    const struct { const char* sql; std::vector<Row> rows; } tests[] = {
        {"SELECT ID FROM skins WHERE keyName IS NULL",         {{"3"}}},
        {"SELECT ID FROM skins WHERE resType IS NULL",         {{"3"}}},
        {"SELECT count(*) FROM skins WHERE keyName IS NOT NULL", {{"3"}}},
        {"SELECT ID FROM resources WHERE resVersion IS NULL",  {{"3"}}},
        {"SELECT ID FROM resources WHERE localPath IS NULL",   {{"3"}}},
        {"SELECT ID FROM resources WHERE serverURL IS NULL",   {{"3"}}},
        {"SELECT ID FROM resources WHERE md5Chksum IS NULL",   {{"3"}}},
        {"SELECT count(*) FROM resources WHERE md5Chksum IS NOT NULL", {{"3"}}},
    };
    // clang-format on
    for (const auto& t : tests) EXPECT_EQ(query(t.sql), t.rows) << t.sql;
}

TEST_F(UtilsSkinTables, WhereClausesFilterTheFullScan) {
    hostWith(5);
    EXPECT_EQ(query("SELECT keyName FROM skins WHERE ID = 2"), (std::vector<Row>{{"key2"}}));
    EXPECT_EQ(query("SELECT ID FROM resources WHERE ID > 2 ORDER BY ID DESC"),
              (std::vector<Row>{{"4"}, {"3"}}));
    EXPECT_EQ(query("SELECT ID FROM skins WHERE resID = 9"), (std::vector<Row>{}));
    // Only item 4 has type 40 (10 * 4), and the equal ids pair its key4 with md5-4.
    EXPECT_EQ(query("SELECT s.keyName, r.md5Chksum FROM skins s JOIN resources r ON s.ID = r.ID "
                    "WHERE s.resType = 40"),
              (std::vector<Row>{{"key4", "md5-4"}}));
}

TEST_F(UtilsSkinTables, RefusesEveryWrite) {
    hostWith(3);
    for (const char* sql :
         {"INSERT INTO skins (keyName, resType, priority, resID) VALUES ('k', 1, 0, 1)",
          "UPDATE skins SET priority = 1", "DELETE FROM skins",
          "INSERT INTO resources (resVersion, localPath, serverURL, md5Chksum) VALUES "
          "('a','b','c','d')",
          "UPDATE resources SET md5Chksum = 'x' WHERE ID = 1",
          "DELETE FROM resources WHERE ID = 2"}) {
        EXPECT_NE(exec(sql), SQLITE_OK) << sql;
    }
    // Both rows are still there, so the DELETE aimed at row 2 removed nothing.
    EXPECT_EQ(query("SELECT count(*) FROM resources"), (std::vector<Row>{{"2"}}));
}

TEST_F(UtilsSkinTables, DropTableLeavesTheHostItems) {
    hostWith(3);
    EXPECT_EQ(exec("DROP TABLE skins"), SQLITE_OK);
    // This works without another InitSkinRomDatabase call: dropping a table must leave the module
    // registered as well as the items in place.
    EXPECT_EQ(exec("CREATE VIRTUAL TABLE again USING ModuleSkin"), SQLITE_OK);
    EXPECT_EQ(query("SELECT keyName FROM again"), (std::vector<Row>{{"key1"}, {"key2"}}));
}

// Needs no fixture, as the call is refused without a database or host items. The exact code is
// expected, where SetUp expects 0.
TEST(UtilsSkinTablesInit, RefusesANullConnection) {
    EXPECT_EQ(InitSkinRomDatabase(nullptr), -1014);
}

}  // namespace
