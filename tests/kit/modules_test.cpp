// <dlk_modules.h> and <dlk_version.h> against what the library and the
// build really use: the header's names are the library's module table row
// for row, and the version macros are the project's version.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Framework/libuvEngine/module_table.h"
#include "dlk.h"

namespace {

// Both counts are asserted before the loop because one id indexes both tables. With unequal counts
// the loop would read past the end of the shorter one.
TEST(TheModuleHeader, HoldsTheLibrarysModuleTableRowForRow) {
    ASSERT_EQ(DLK_MODULE_COUNT, dlk::bus::kModuleCount);
    ASSERT_EQ(static_cast<unsigned>(MODULE_MAX), DLK_MODULE_COUNT);
    for (std::uint32_t id = 0; id < DLK_MODULE_COUNT; ++id) {
        const ModuleInfo& lib = dlk::bus::g_pModInfoTable[id];
        const DlkModuleNames& hdr = DLK_MODULE_TABLE[id];
        // Adds the bus name to each failure message in this round, since an index alone would not
        // say which row differs.
        SCOPED_TRACE(lib.pBusName);
        EXPECT_EQ(hdr.modId, id);
        EXPECT_EQ(lib.modId, id);
        EXPECT_STREQ(hdr.pBusName, lib.pBusName);
        EXPECT_STREQ(hdr.pObjPath, lib.pObjPath);
        EXPECT_STREQ(hdr.pShortName, dlk::bus::shortModuleName(lib.pBusName));
        // The look-ups are compared by address: they must return the table's own row. This also
        // catches a duplicate name, because the look-up could then return only one of the two
        // rows.
        EXPECT_EQ(DlkModuleById(id), &hdr);
        EXPECT_EQ(DlkModuleByName(hdr.pShortName), &hdr);
        EXPECT_EQ(DlkModuleByName(hdr.pBusName), &hdr);
    }
}

TEST(TheModuleHeader, NamesEachModuleByItsEnumerator) {
    // A few spot checks that the per-module macros pair with the right id.
    struct Row {
        std::uint32_t id;
        const char* bus;
        const char* path;
        const char* shortName;
    };
    // clang-format off
    const Row rows[] = {
        {MODULE_CONTROLLER, DLK_BUS_NAME_CONTROLLER, DLK_OBJ_PATH_CONTROLLER, DLK_SHORT_NAME_CONTROLLER},
        {MODULE_PLAYER, DLK_BUS_NAME_PLAYER, DLK_OBJ_PATH_PLAYER, DLK_SHORT_NAME_PLAYER},
        {MODULE_LOGCTRL, DLK_BUS_NAME_LOGCTRL, DLK_OBJ_PATH_LOGCTRL, DLK_SHORT_NAME_LOGCTRL},
        {MODULE_MANUFACTURE_CONTROLLER, DLK_BUS_NAME_MANUFACTURE_CONTROLLER, DLK_OBJ_PATH_MANUFACTURE_CONTROLLER, DLK_SHORT_NAME_MANUFACTURE_CONTROLLER},
        {MODULE_WIFI_DEMO, DLK_BUS_NAME_WIFI_DEMO, DLK_OBJ_PATH_WIFI_DEMO, DLK_SHORT_NAME_WIFI_DEMO},
    };
    // clang-format on
    for (const Row& r : rows) {
        // Goes through the library's own look-up, so the macros are not merely checked against the
        // header they come from.
        const ModuleInfo* lib = dlk::bus::findModuleByBusName(r.bus);
        ASSERT_NE(lib, nullptr) << r.bus;
        EXPECT_EQ(lib->modId, r.id);
        EXPECT_STREQ(lib->pObjPath, r.path);
        EXPECT_STREQ(DLK_MODULE_TABLE[r.id].pShortName, r.shortName);
    }
    // Every enumerator of the X-list is the id of its row.
#define DLK_CHECK_ROW_(suffix, id, s, b, p) EXPECT_STREQ(DLK_MODULE_TABLE[id].pBusName, b);
    // Expands to one check per entry of the list. The enumerator is used as the index, so one that
    // had slipped by a row would meet its neighbour's bus name.
    DLK_MODULE_LIST(DLK_CHECK_ROW_)
#undef DLK_CHECK_ROW_
}

TEST(TheModuleHeader, FindsNothingForUnknownNames) {
    // The count is the first id past the last row. The largest 32-bit value would show a signed
    // comparison, in which it becomes -1 and passes as below the count.
    EXPECT_EQ(DlkModuleById(DLK_MODULE_COUNT), nullptr);
    EXPECT_EQ(DlkModuleById(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(DlkModuleByName(nullptr), nullptr);
    // Names must match whole and in case: the bare prefix, a capital letter and an object path all
    // miss.
    EXPECT_EQ(DlkModuleByName(""), nullptr);
    EXPECT_EQ(DlkModuleByName("quorvia.dlk."), nullptr);
    EXPECT_EQ(DlkModuleByName("Player"), nullptr);
    EXPECT_EQ(DlkModuleByName("/quorvia/dlk/player"), nullptr);
}

// The README's table of modules is the header's, row for row; on a
// difference the message holds the table to paste.
TEST(TheReadme, ListsTheModulesOfTheModuleHeader) {
    std::ifstream in(std::string(DLK_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::string begin = "<!-- modules:begin -->\n", end = "<!-- modules:end -->";
    const auto from = text.find(begin);
    const auto to = text.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The begin marker includes its line break and the end marker has none before it, so the cut
    // text starts at the heading row and keeps the last row's line break, as the built text does.
    const std::string got = text.substr(from + begin.size(), to - from - begin.size());

    std::string want = "| id | short name | bus name | id / name macros |\n|---|---|---|---|\n";
// The short and bus names must be string literals, because they are joined to the text around them
// at compile time. The id appears twice, as its number and as the enumerator's spelling.
#define DLK_README_ROW_(suffix, id, s, b, p) \
    want += "| " + std::to_string(id) +      \
            " | `" s "` | `" b "` | `" #id "`, `DLK_BUS_NAME_" #suffix "` |\n";
    DLK_MODULE_LIST(DLK_README_ROW_)
#undef DLK_README_ROW_
    EXPECT_EQ(got, want) << "README.md, between the modules markers, should read:\n" << want;
}

TEST(TheVersionMacros, AreTheProjectsVersion) {
    const std::string joined = std::to_string(DLK_VERSION_MAJOR) + "." +
                               std::to_string(DLK_VERSION_MINOR) + "." +
                               std::to_string(DLK_VERSION_PATCH);
    EXPECT_EQ(joined, DLK_TEST_PROJECT_VERSION);
    EXPECT_STREQ(DLK_VERSION_STRING, DLK_TEST_PROJECT_VERSION);
    static_assert(DLK_VERSION_NUMBER ==
                  DLK_VERSION_ENCODE(DLK_VERSION_MAJOR, DLK_VERSION_MINOR, DLK_VERSION_PATCH));
    // Versions must order by number, not as text: 1.2.3 comes before 1.10.0, although "1.10" sorts
    // before "1.2" as a string.
    static_assert(DLK_VERSION_ENCODE(1, 2, 3) < DLK_VERSION_ENCODE(1, 10, 0));
}

}  // namespace
