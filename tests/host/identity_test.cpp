#include <gtest/gtest.h>

#include <string>

#include "dlk_host.h"

namespace {

TEST(HostIdentity, NamesEveryModuleAndUnknownOnes) {
    const char* expected[] = {"controller",
                              "alarm",
                              "call",
                              "voice_engine",
                              "player",
                              "config",
                              "ota",
                              "wifi",
                              "bt",
                              "kplayer",
                              "kplayerTest",
                              "splayer",
                              "splayerTest",
                              "light_mcu",
                              "blukc",
                              "bluekcTest",
                              "manufacture",
                              "btdemo",
                              "skins",
                              "logCtrl",
                              "wirelessTest",
                              "wirelessTestDemo",
                              "manufacture_controller",
                              "wifiDemo"};
    for (int i = 0; i < 24; ++i) EXPECT_STREQ(ModuleNameToString(i), expected[i]) << i;
    EXPECT_STREQ(ModuleNameToString(24), "unknown");
    EXPECT_STREQ(ModuleNameToString(-1), "unknown");
}

TEST(HostIdentity, GivesStableTexts) {
    EXPECT_STREQ(GetCurrentVersion(), DLK_TEST_PROJECT_VERSION);
    const char* chip = GetCpuChipId();
    const char* serial = GetCpuSerial();
    ASSERT_NE(chip, nullptr);
    ASSERT_NE(serial, nullptr);
    EXPECT_NE(std::string(chip), "");
    EXPECT_NE(std::string(serial), "");
    EXPECT_EQ(GetCpuChipId(), chip);
    EXPECT_EQ(GetCpuSerial(), serial);
    EXPECT_EQ(CfgGlobalEnvInit(nullptr, "x"), 0);
    EXPECT_EQ(OnCfgMsgProcess(1, 0x0900, "{}"), 0);
}

}  // namespace
