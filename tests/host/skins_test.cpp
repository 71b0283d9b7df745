#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dlk_host.h"
#include "support/temp_dir.h"

namespace {

using dlk::test::TempDir;

class HostSkins : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ::setenv("DLK_CONFIG", dir_.file("config.json").c_str(), 1);
    }
    void configure(const std::string& skins) {
        const std::string file = dir_.write("skins.json", skins);
        // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
        dir_.write("config.json", R"({"Host": {"Skins": {"File": ")" + file + R"("}}})");
        ASSERT_EQ(CfgFileInit(), 0);
    }
    TempDir dir_;
};

TEST_F(HostSkins, ServesTheItemsOfItsFileById) {
    configure(R"([
      {"resType": 1, "version": "1.0", "keyName": "boot", "location": "/res/boot.wav", "md5": "aa"},
      "not an item",
      {"resType": 7, "keyName": "tick"}
    ])");
    // Ids start at 1 and the size is one more than the number of entries: three entries give 4.
    // The entry that is not an object keeps its place, so id 2 is null and "tick" stays at id 3.
    ASSERT_EQ(SkinsDefaultSize(), 4u);
    SkinItem* first = SkinsItemById(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->resType, 1);
    EXPECT_STREQ(first->pVersion, "1.0");
    EXPECT_STREQ(first->pKeyName, "boot");
    EXPECT_STREQ(first->pLocation, "/res/boot.wav");
    EXPECT_STREQ(first->pMd5, "aa");
    EXPECT_EQ(SkinsItemById(2), nullptr);
    SkinItem* third = SkinsItemById(3);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->resType, 7);
    EXPECT_STREQ(third->pKeyName, "tick");
    // An absent text field reads as an empty string, not as null.
    EXPECT_STREQ(third->pVersion, "");
    for (int id : {0, 4, -1}) EXPECT_EQ(SkinsItemById(id), nullptr) << id;

    // A reload serves the new file; handed-out records stay readable.
    configure(R"([{"resType": 2, "keyName": "new"}])");
    EXPECT_EQ(SkinsDefaultSize(), 2u);
    EXPECT_STREQ(SkinsItemById(1)->pKeyName, "new");
    EXPECT_STREQ(first->pKeyName, "boot");
}

TEST_F(HostSkins, IsEmptyWithoutAFileOrItems) {
    dir_.write("config.json", "{}");
    ASSERT_EQ(CfgFileInit(), 0);
    // Without entries the size is 0, not the 1 that entries plus one would give.
    EXPECT_EQ(SkinsDefaultSize(), 0u);
    EXPECT_EQ(SkinsItemById(1), nullptr);
    for (const char* content : {"[]", "{\"a\":1}", "[{\"resType\":", ""}) {
        SCOPED_TRACE(content);
        configure(content);
        EXPECT_EQ(SkinsDefaultSize(), 0u);
        EXPECT_EQ(SkinsItemById(1), nullptr);
    }
}

}  // namespace
