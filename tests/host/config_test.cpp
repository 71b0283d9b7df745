/*
 * Checks the configuration getters against small JSON files in a temporary directory. The fixture
 * writes a sample file, points DLK_CONFIG at it and calls CfgFileInit; the getters then answer
 * dotted keys from what that call loaded. A test that changes the file must call CfgFileInit again
 * before it looks. The environment variables belong to the whole process, so they outlast the test
 * that sets them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "dlk_host.h"
#include "support/temp_dir.h"

namespace {

using dlk::test::TempDir;

// ServerMode stands at two depths with different values, 3 and 1, so a lookup that loses part of
// its path is caught. Num, Ratio and Huge exist but are no int: a text, a fraction and a number
// beyond 32 bits.
constexpr const char* kConfig = R"({
  "Global": {"ServerMode": 3, "Log": {"Level": 31, "File": true, "Name": "main",
             "Ratio": 2.5, "Huge": 1e12, "Neg": -7, "Num": "12"}},
  "ServerMode": 1,
  "Flags": {"on": true, "off": false, "one": 1, "zero": 0, "text": "yes"},
  "List": [1, 2]
})";

class HostConfig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.write("config.json", kConfig);
        ::setenv("DLK_CONFIG", path_.c_str(), 1);
        ASSERT_EQ(CfgFileInit(), 0);
    }
    TempDir dir_;
    std::string path_;
};

struct IntCase {
    const char* key;
    int value;  // expected answer with default -99
    // 0 for a hit, -1 when the path leads nowhere, -2 when something is there but is no int.
    int err;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << (*c.key ? c.key : "(empty key)"); }

class HostConfigIntKeys : public HostConfig, public ::testing::WithParamInterface<IntCase> {};

TEST_P(HostConfigIntKeys, AnswerTheValueOrTheDefaultWithTheCause) {
    const IntCase& c = GetParam();
    // 12345 is the code of no case, so a getter that leaves its error untouched fails.
    int err1 = 12345, err2 = 12345;
    EXPECT_EQ(CfgGetIntValueV1(c.key, -99, &err1), c.value);
    EXPECT_EQ(err1, c.err);
    EXPECT_EQ(CfgGetIntValueV2(c.key, -99, &err2), c.value);
    EXPECT_EQ(err2, c.err);
    EXPECT_EQ(CfgGetIntValue(c.key, -99), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HostConfigIntKeys,
    ::testing::Values(IntCase{"Global.ServerMode", 3, 0}, IntCase{"ServerMode", 1, 0},
                      IntCase{"Global.Log.Level", 31, 0}, IntCase{"Global.Log.Neg", -7, 0},
                      IntCase{"Global.Missing", -99, -1}, IntCase{"Global.Log.Level.X", -99, -1},
                      IntCase{"", -99, -1}, IntCase{"Global.Log.Num", -99, -2},
                      IntCase{"Global.Log.File", -99, -2}, IntCase{"Global.Log.Ratio", -99, -2},
                      IntCase{"Global.Log.Huge", -99, -2}, IntCase{"Global.Log", -99, -2},
                      IntCase{"List", -99, -2}));

// Where the value is usable the default differs from it, so a silent fallback shows. A default of
// 7 must come back as 7, not reduced to 1.
TEST_F(HostConfig, ReadsBooleansAsTrueFalseOrNumbers) {
    EXPECT_EQ(CfgGetBoolValue("Flags.on", 0), 1);
    EXPECT_EQ(CfgGetBoolValue("Flags.off", 1), 0);
    EXPECT_EQ(CfgGetBoolValue("Flags.one", 0), 1);
    EXPECT_EQ(CfgGetBoolValue("Flags.zero", 1), 0);
    EXPECT_EQ(CfgGetBoolValue("Flags.text", 7), 7);
    EXPECT_EQ(CfgGetBoolValue("Flags.none", 7), 7);
    EXPECT_EQ(CfgGetBoolValue(nullptr, 5), 5);
}

TEST_F(HostConfig, KeepsStringsValidAcrossAReload) {
    const char* name = CfgGetStringValue("Global.Log.Name", "dflt");
    ASSERT_STREQ(name, "main");
    EXPECT_STREQ(CfgGetStringValue("Global.Log.Level", "dflt"), "dflt");
    EXPECT_STREQ(CfgGetStringValue("Nope", "dflt"), "dflt");
    EXPECT_EQ(CfgGetStringValue("Nope", nullptr), nullptr);

    // The new file has no ServerMode, so the 3 loaded before must be gone: the getter below
    // answers its default 2 with -1.
    dir_.write("config.json", R"({"Global": {"Log": {"Name": "other"}}})");
    ASSERT_EQ(CfgFileInit(), 0);
    EXPECT_STREQ(name, "main");  // the old text is still there
    EXPECT_STREQ(CfgGetStringValue("Global.Log.Name", nullptr), "other");
    int err = 0;
    EXPECT_EQ(CfgGetIntValueV1("Global.ServerMode", 2, &err), 2);
    EXPECT_EQ(err, -1);
}

TEST_F(HostConfig, AnswersDefaultsWhenTheFileIsMissingOrBroken) {
    // The cast is needed because a bare nullptr and the literals would give the list no common
    // type. SetUp has loaded ServerMode 3, so the default 2 below shows that a failed load does
    // not leave it readable.
    for (const char* content : {static_cast<const char*>(nullptr), "{\"Global\": ", "[1,2]", ""}) {
        SCOPED_TRACE(content == nullptr ? "missing" : content);
        if (content == nullptr) {
            std::remove(path_.c_str());
            EXPECT_EQ(CfgFileInit(), -1);
        } else {
            dir_.write("config.json", content);
            EXPECT_EQ(CfgFileInit(), -2);
        }
        int err = 0;
        EXPECT_EQ(CfgGetIntValueV1("Global.ServerMode", 2, &err), 2);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(CfgGetBoolValue("Flags.on", 0), 0);
        EXPECT_STREQ(CfgGetStringValue("Global.Log.Name", "d"), "d");
    }
}

TEST_F(HostConfig, NamesServersFromTheirKeys) {
    EXPECT_EQ(GetCurServerAddr(HOST_SERVER_LOG_UPLOAD), nullptr);
    dir_.write("config.json", R"({"Host": {"Server": {"LogUpload": "https://127.0.0.1/up",
                                                     "Default": "https://127.0.0.1/"}}})");
    ASSERT_EQ(CfgFileInit(), 0);
    EXPECT_STREQ(GetCurServerAddr(HOST_SERVER_LOG_UPLOAD), "https://127.0.0.1/up");
    EXPECT_STREQ(GetCurServerAddr(0), "https://127.0.0.1/");
    EXPECT_STREQ(GetCurServerAddr(7), "https://127.0.0.1/");
    EXPECT_EQ(SetCurrentServerMode(1), 0);
    EXPECT_EQ(DumpCurServerAddr("Default"), 0);
    EXPECT_EQ(DumpCurServerAddr(nullptr), 0);
}

// An earlier fixture test may have left DLK_CONFIG set, so it is cleared before DLK_ROOT names the
// directory that holds etc/dlk/config.json.
TEST(HostConfigDefaultPath, ReadsTheDeviceFileUnderTheRoot) {
    TempDir root;
    std::filesystem::create_directories(root.file("etc/dlk"));
    root.write("etc/dlk/config.json", R"({"Global": {"ServerMode": 4}})");
    ::unsetenv("DLK_CONFIG");
    ::setenv("DLK_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(CfgFileInit(), 0);
    int err = -5;
    EXPECT_EQ(CfgGetIntValueV1("Global.ServerMode", 2, &err), 4);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(CfgGetIntValueV1(nullptr, 2, &err), 2);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(CfgGetIntValueV1("Global.ServerMode", 2, nullptr), 4);
}

}  // namespace
