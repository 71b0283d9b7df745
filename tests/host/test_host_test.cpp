#include "tests/support/test_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dlk_host.h"
#include "support/temp_dir.h"

namespace {

namespace th = dlk::testhost;

class HostTestDouble : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("DLK_CONFIG");
        th::reset();
    }
};

TEST_F(HostTestDouble, AnswersProgrammedConfiguration) {
    int err = 0;
    // An unknown key gives the caller's default and sets err to -1.
    EXPECT_EQ(CfgGetIntValueV1("Global.ServerMode", 2, &err), 2);
    EXPECT_EQ(err, -1);

    th::setInt("Global.ServerMode", 5);
    // The 2 is how many reads fail. The V1 and V2 calls below use them up together, each returning
    // the default with -4, and the third read gets the stored 5.
    th::setIntError("Global.ServerMode", -4, 2);
    EXPECT_EQ(CfgGetIntValueV1("Global.ServerMode", 2, &err), 2);
    EXPECT_EQ(err, -4);
    EXPECT_EQ(CfgGetIntValueV2("Global.ServerMode", 2, &err), 2);
    EXPECT_EQ(err, -4);
    EXPECT_EQ(CfgGetIntValueV1("Global.ServerMode", 2, &err), 5);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(CfgGetIntValue("Global.ServerMode", 2), 5);

    th::setBool("Log.File", true);
    EXPECT_EQ(CfgGetBoolValue("Log.File", 0), 1);
    // An integer key can be read as a bool: the stored 5 comes back as 1.
    EXPECT_EQ(CfgGetBoolValue("Global.ServerMode", 0), 1);
    th::setString("Log.Name", "x");
    // nullopt programs a NULL answer, which differs from an unprogrammed key: Log.Null ignores the
    // default "d", Log.Other returns it.
    th::setString("Log.Null", std::nullopt);
    EXPECT_STREQ(CfgGetStringValue("Log.Name", "d"), "x");
    EXPECT_EQ(CfgGetStringValue("Log.Null", "d"), nullptr);
    EXPECT_STREQ(CfgGetStringValue("Log.Other", "d"), "d");

    th::setServerAddr(4, "http://127.0.0.1:1/up");
    EXPECT_STREQ(GetCurServerAddr(4), "http://127.0.0.1:1/up");
    // Address 0 has no entry of its own, so it is NULL until Host.Server.Default is set below.
    EXPECT_EQ(GetCurServerAddr(0), nullptr);
    th::setString("Host.Server.Default", "http://127.0.0.1:2/");
    EXPECT_STREQ(GetCurServerAddr(0), "http://127.0.0.1:2/");

    // Calls are counted per function name: one V1 read before setInt and two after it make 3. The
    // V2 and plain reads do not add to it.
    EXPECT_EQ(th::calls("CfgGetIntValueV1"), 3);
    EXPECT_EQ(
        th::callArgs("CfgGetIntValueV2"),
        (std::vector<std::vector<std::string>>{{"Global.ServerMode", "2", th::ptrText(&err)}}));
    // reset drops the records and the programmed values alike, so the key that gave 5 falls back
    // to the default 2.
    th::reset();
    EXPECT_EQ(th::calls("CfgGetIntValueV1"), 0);
    EXPECT_EQ(CfgGetIntValue("Global.ServerMode", 2), 2);
}

TEST_F(HostTestDouble, FallsBackToTheFileOfDlkConfig) {
    dlk::test::TempDir dir;
    ::setenv("DLK_CONFIG", dir.write("c.json", R"({"A":{"B":7,"S":"s"}})").c_str(), 1);
    EXPECT_EQ(CfgFileInit(), 0);
    int err = -9;
    EXPECT_EQ(CfgGetIntValueV1("A.B", 0, &err), 7);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(CfgGetStringValue("A.S", nullptr), "s");
    th::setInt("A.B", 8);
    EXPECT_EQ(CfgGetIntValue("A.B", 0), 8);
}

TEST_F(HostTestDouble, RunsHooksAndRecordsTheirArguments) {
    // A non-null start value shows that the unhooked call itself sets out to NULL.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(GetShellExecResult("ifconfig", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(GetPartitionFreeSize("/tmp"), uint64_t{16} << 30);

    // The hook's text comes from strdup, and the caller releases it with free below.
    th::hooks().shellExec = [](const char*, char** o) {
        *o = strdup("inet 127.0.0.1");
        return 0;
    };
    th::hooks().freeSize = [](const char*) { return uint64_t{5}; };
    th::hooks().onCfgMsg = [](uint32_t, uint32_t cmd, const char*) {
        return static_cast<int>(cmd);
    };
    th::hooks().md5 = [](const char*) -> char* { throw 1; };  // ends as NULL
    EXPECT_EQ(GetShellExecResult("ifconfig wlan0", &out), 0);
    EXPECT_STREQ(out, "inet 127.0.0.1");
    std::free(out);
    EXPECT_EQ(GetPartitionFreeSize("/tmp"), 5u);
    // The hook returns the command it was given. The record keeps arguments as decimal text, so
    // 0x901 appears as "2305".
    EXPECT_EQ(OnCfgMsgProcess(2, 0x901, "{}"), 0x901);
    EXPECT_EQ(EvpMD5HashFile("/x"), nullptr);
    EXPECT_EQ(th::callArgs("OnCfgMsgProcess"),
              (std::vector<std::vector<std::string>>{{"2", "2305", "{}"}}));
    // Index 1 is the second call; the first, made before the hook was set, was recorded too.
    EXPECT_EQ(th::callArgs("GetShellExecResult")[1][0], "ifconfig wlan0");

    // Unhooked conversions are the reference host's.
    WifiConnStatus w{1};
    int err = -1;
    char* json = Struct2Json(&w, 13, 0, &err);
    EXPECT_STREQ(json, R"({"connected":1})");
    std::free(json);
}

TEST_F(HostTestDouble, KeepsTheHeartbeatCallbackAndSkins) {
    EXPECT_EQ(th::heartbeatCallback(), nullptr);
    // Static, because only a lambda without captures converts to a plain function pointer.
    static int seen = -1;
    HeartDaemonCb cb = [](int mod, int) { seen = mod; };
    EXPECT_EQ(HeartDaemonInit(3, 20000, cb), 0);
    // Unlike programmed values, the heartbeat callback survives a reset.
    th::reset();
    ASSERT_EQ(th::heartbeatCallback(), cb);
    th::heartbeatCallback()(7, 0);
    EXPECT_EQ(seen, 7);

    EXPECT_EQ(SkinsDefaultSize(), 0u);
    th::setSkinItem(2, 5, "v", "k", "/l", "m");
    // The size is the highest id plus one: item 2 alone gives 3, and the unset id 1 reads as NULL.
    EXPECT_EQ(SkinsDefaultSize(), 3u);
    EXPECT_EQ(SkinsItemById(1), nullptr);
    ASSERT_NE(SkinsItemById(2), nullptr);
    EXPECT_STREQ(SkinsItemById(2)->pLocation, "/l");
    // An explicit count replaces the derived one, so it stays 10 after the item is cleared.
    th::setSkinCount(10);
    th::clearSkinItem(2);
    EXPECT_EQ(SkinsDefaultSize(), 10u);
    EXPECT_EQ(SkinsItemById(2), nullptr);

    th::setCpuIds("chip", "serial");
    th::setVersion("9.9");
    EXPECT_STREQ(GetCpuChipId(), "chip");
    EXPECT_STREQ(GetCpuSerial(), "serial");
    EXPECT_STREQ(GetCurrentVersion(), "9.9");
    EXPECT_EQ(SetCurrentServerMode(3), 0);
    EXPECT_EQ(th::serverMode(), 3);
}

}  // namespace
