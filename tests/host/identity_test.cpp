#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dlk_host.h"
#include "dlk_modules.h"
#include "support/temp_dir.h"

namespace {

TEST(HostIdentity, NamesEveryModuleAndUnknownOnes) {
    for (uint32_t i = 0; i < DLK_MODULE_COUNT; ++i) {
        EXPECT_STREQ(ModuleNameToString(static_cast<int>(i)), DLK_MODULE_TABLE[i].pShortName) << i;
    }
    EXPECT_STREQ(ModuleNameToString(MODULE_CONTROLLER), "controller");
    EXPECT_STREQ(ModuleNameToString(MODULE_MANUFACTURE_CONTROLLER), "manufacture_controller");
    EXPECT_STREQ(ModuleNameToString(MODULE_WIFI_DEMO), "wifiDemo");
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
    // These two compare addresses, not characters: a repeated call must hand back the same
    // pointer.
    EXPECT_EQ(GetCpuChipId(), chip);
    EXPECT_EQ(GetCpuSerial(), serial);
    EXPECT_EQ(CfgGlobalEnvInit(nullptr, "x"), 0);
    EXPECT_EQ(OnCfgMsgProcess(1, 0x0900, "{}"), 0);
}

}  // namespace

namespace {

using dlk::test::TempDir;

TEST(HostIdentity, ReadsTheMachineFilesUnderTheRoot) {
    TempDir root;
    std::filesystem::create_directories(root.file("etc"));
    std::filesystem::create_directories(root.file("proc"));
    root.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    // Serial is not the first line and has two tabs before its colon, so the reader must find it
    // by name and strip the spacing. The newline after the machine id must go as well.
    root.write("proc/cpuinfo", "processor\t: 0\nHardware\t: board\nSerial\t\t: 00000000abcd1234\n");
    ::setenv("DLK_ROOT", root.path().c_str(), 1);
    ::setenv("DLK_CONFIG", root.file("none.json").c_str(), 1);
    EXPECT_STREQ(GetCpuChipId(), "0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(GetCpuSerial(), "00000000abcd1234");
}

TEST(HostIdentity, TakesConfiguredIdsAndFallsBackToTheMachineId) {
    TempDir root;
    std::filesystem::create_directories(root.file("etc"));
    root.write("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
    // Only ChipId is configured, so the two ids must come from different sources.
    root.write("config.json", R"({"Host": {"Cpu": {"ChipId": "chip-7"}}})");
    ::setenv("DLK_ROOT", root.path().c_str(), 1);  // no proc/cpuinfo there
    ::setenv("DLK_CONFIG", root.file("config.json").c_str(), 1);
    ASSERT_EQ(CfgFileInit(), 0);
    EXPECT_STREQ(GetCpuChipId(), "chip-7");
    // The fallback serial is the first 16 of the machine id's 32 characters.
    EXPECT_STREQ(GetCpuSerial(), "fedcba9876543210");
}

}  // namespace
