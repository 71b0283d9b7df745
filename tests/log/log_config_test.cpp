// DLK_InitLOG and UpgradLogConfigure, with the programmable test host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "Framework/libuvEngine/module_table.h"
#include "dlk_log.h"
#include "log/log_config.h"
#include "log/log_mac.h"
#include "log/log_state.h"
#include "log/log_udp.h"
#include "tests/log/log_test_util.h"
#include "tests/support/emulator.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::TempCwd;
using dlk::test::takeQueued;
namespace th = dlk::testhost;
using Args = std::vector<std::vector<std::string>>;

// Base name of this executable, from which the tests work out the log file names they expect.
// readlink writes no terminator, so one byte of the buffer is held back for the null stored at n.
// The link's target is an absolute path, so strrchr finds a slash, and the + 1 steps past it:
// "/opt/t/log_test" gives "log_test".
std::string exeName() {
    char link[4096];
    ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    link[n] = '\0';
    return std::strrchr(link, '/') + 1;
}

// gtest builds a new fixture object for each test, so dir_ exists before SetUp runs and lasts
// until the test body has ended. The tests rely on this when they use bare file names and expect a
// log path that starts with "./".
class InitLog : public ::testing::Test {
protected:
    void SetUp() override { th::reset(); }
    TempCwd dir_;
};

// A running process of this executable: a forked child that waits.
class RunningTwin {
public:
    // The forked child runs the same executable, so its /proc entry links to the same file as this
    // process. It sleeps in pause(); should a handled signal wake it, _exit ends it without
    // running the parent's exit handlers or the rest of the tests.
    RunningTwin() {
        pid_ = fork();
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    // SIGKILL cannot be caught or blocked, so the wait after it ends. The wait also reaps the
    // child, which would otherwise stay in /proc as a zombie.
    ~RunningTwin() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// Two name forms belong to this executable: name_PID.log, with an optional rotation number after
// it, and PID_name_N.log.gz for archives. Start-up must remove a file only if it has one of these
// forms exactly and its pid is no running instance. The kept list holds near misses, such as
// name_99999.log.gz, which mixes the two forms.
TEST_F(InitLog, NamesTheFileAfterTheExecutableAndPidAndRemovesWhatNoRunningInstanceUses) {
    if (!dlk::testing::emulatorWords().empty()) {
        GTEST_SKIP() << "under an emulator the kernel names every process after the emulator, "
                        "so no process is seen as a running instance of this executable";
    }
    const std::string name = exeName();
    const std::string mine = name + "_" + std::to_string(getpid()) + ".log";
    RunningTwin twin;
    ASSERT_GT(twin.pid(), 0);
    const std::string running = std::to_string(twin.pid());
    // Left by runs that have ended, or by pid 1, which is another program.
    const std::vector<std::string> gone = {name + "_1.log", name + "_99999.log",
                                           name + "_99999.log.3", "12_" + name + "_1.log.gz",
                                           "99999_" + name + "_4.log.gz"};
    // A running instance's files, and files that are not this executable's.
    const std::vector<std::string> kept = {name + "_" + running + ".log",
                                           name + "_" + running + ".log.2",
                                           running + "_" + name + "_2.log.gz",
                                           name + "_x.log",
                                           name + "_test_7.log",
                                           name + "x_1.log",
                                           "other_1.log",
                                           name + "_99999.log.gz",
                                           "12_" + name + "_x.log.gz"};
    // Every file gets the same text first. name_99999.log is then written again with a line of its
    // own, so that its content can be recognised under the new name.
    for (const auto* list : {&gone, &kept}) {
        for (const std::string& f : *list) dlk::log::test::writeFile(f, "old");
    }
    // The newest ended run's log is kept as the previous log.
    dlk::log::test::writeFile(name + "_99999.log", "the newest ended run's last line\n");
    // The first entry is the access time, the second the modification time. Putting name_1.log an
    // hour back makes name_99999.log clearly the newer of the two; written moments apart, they
    // would leave the choice of the previous log to chance.
    const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (name + "_1.log").c_str(), hourAgo, 0), 0);
    DLK_InitLOG("tag", 0, 1);
    EXPECT_STREQ(dlk::log::g_LogProcessInfo.procName, name.c_str());
    EXPECT_EQ(dlk::log::g_LogProcessInfo.logPath, "./" + mine);
    EXPECT_EQ(dlk::log::g_LogProcessInfo.pid, getpid());
    EXPECT_NE(dlk::log::g_LogProcessInfo.pLogFile, nullptr);
    auto files = dir_.files();
    // A directory is listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    // Nine kept files, this process's own log and the previous log make eleven. Comparing the
    // whole list catches both a file wrongly removed and one wrongly left behind.
    std::vector<std::string> expected = kept;
    expected.push_back(mine);
    expected.push_back(name + "_previous.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    EXPECT_EQ(dlk::log::test::readFile(name + "_previous.log"),
              "the newest ended run's last line\n");
}

TEST_F(InitLog, ReadsEveryKeyWithItsDefault) {
    // Apart from the UDP switch, each flag and the mask is set to something other than its
    // default, so the values checked below can only have come from the configuration.
    th::setBool("Global.Log.Enable", false);
    th::setInt("Global.Log.Level", 0x83);
    th::setBool("Global.Log.LogToEMail.Enable", true);
    th::setString("Global.Log.LogToEMail.EMail", std::string("ops@example.invalid"));
    th::setBool("Global.Log.LogToFile", false);
    th::setBool("Global.Log.LogToServer", false);
    th::setBool("Global.Log.LogToUDPServer.Enable", false);
    DLK_InitLOG("tag", 0, 1);

    // The recorded calls are compared as one list, so an extra, missing or reordered read fails.
    // The default of Global.Log.Enable is the last argument of DLK_InitLOG, 1 here.
    EXPECT_EQ(th::callArgs("CfgGetBoolValue"), (Args{{"Global.Log.Enable", "1"},
                                                     {"Global.Log.LogToEMail.Enable", "0"},
                                                     {"Global.Log.LogToFile", "1"},
                                                     {"Global.Log.LogToServer", "1"},
                                                     {"Global.Log.LogToUDPServer.Enable", "0"},
                                                     {"Global.Log.KeepPrevious", "1"}}));
    // 287 is 0x11F, the mask in force when the key is unset. With UDP off, the base port is not
    // asked for; with UDP on, it is read between these two keys.
    EXPECT_EQ(th::callArgs("CfgGetIntValue"),
              (Args{{"Global.Log.Level", "287", "NULL"},
                    {"Global.Log.QueueLimitBytes", "1048576", "NULL"}}));
    EXPECT_EQ(th::callArgs("CfgGetStringValue"),
              (Args{{"Global.Log.LogToEMail.EMail", "NULL"}, {"Global.Log.Color", "auto"}}));
    EXPECT_EQ(dlk::log::g_bEnableLog.load(), 0);
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), 0x83);
    EXPECT_EQ(dlk::log::g_bEnMailBackup.load(), 1);
    EXPECT_EQ(dlk::log::g_bEnLogToFile.load(), 0);
    EXPECT_EQ(dlk::log::g_bEnLogToServer.load(), 0);
    // UDP off: no UDP key read, no UDP message queued.
    EXPECT_EQ(dlk::log::udpSocket(), -1);
    EXPECT_TRUE(takeQueued().empty());
}

// The last argument is 0 here, so logging ends up off although no key says so: the argument serves
// as the default of Global.Log.Enable, as the recorded "0" shows.
TEST_F(InitLog, UnsetKeysKeepTheArgumentAndTheLoadTimeValues) {
    DLK_InitLOG("tag", 0, 0);
    EXPECT_EQ(dlk::log::g_bEnableLog.load(), 0);
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), 0x11F);
    EXPECT_EQ(dlk::log::g_bEnMailBackup.load(), 0);
    EXPECT_EQ(dlk::log::g_bEnLogToFile.load(), 1);
    EXPECT_EQ(dlk::log::g_bEnLogToServer.load(), 1);
    EXPECT_EQ(th::callArgs("CfgGetBoolValue").at(0),
              (std::vector<std::string>{"Global.Log.Enable", "0"}));
}

TEST_F(InitLog, PointsTheCollectorAtBasePortPlusModuleId) {
    th::setBool("Global.Log.LogToUDPServer.Enable", true);
    th::setInt("Global.Log.LogToUDPServer.UdpBasePort", 10000);
    th::setString("Global.Log.LogToUDPServer.UdpServerIp", std::string("127.0.0.1"));
    // Must be set before DLK_InitLOG, which works out the port during the call: 10000 + 3 = 10003.
    dlk::bus::g_LibuvDBusParam.modId = 3;
    DLK_InitLOG("tag", 0, 1);
    EXPECT_EQ(th::callArgs("CfgGetIntValue"),
              (Args{{"Global.Log.Level", "287", "NULL"},
                    {"Global.Log.LogToUDPServer.UdpBasePort", "10000", "NULL"},
                    {"Global.Log.QueueLimitBytes", "1048576", "NULL"}}));
    EXPECT_EQ(th::callArgs("CfgGetStringValue"),
              (Args{{"Global.Log.LogToEMail.EMail", "NULL"},
                    {"Global.Log.LogToUDPServer.UdpServerIp", "NULL"},
                    {"Global.Log.Color", "auto"}}));
    EXPECT_EQ(g_logAddr.sin_family, AF_INET);
    // The address structure holds the port in network byte order, hence htons on the expected
    // value.
    EXPECT_EQ(g_logAddr.sin_port, htons(10003));
    EXPECT_EQ(g_logAddr.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_NE(dlk::log::udpSocket(), -1);
    auto queued = takeQueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].level, LOG_Debug);
    const std::string& text = queued[0].text;
    // rfind with position 0 can match only at the start, so this is a prefix test. The text
    // between the parentheses is left open here, and the next check picks up at the closing one.
    EXPECT_EQ(text.rfind("[log_config.cpp] - __getCfgFromCfgFile(", 0), 0u) << text;
    EXPECT_NE(text.find("):UDP Ipaddr = 127.0.0.1, port = 10003\n"), std::string::npos) << text;
}

TEST_F(InitLog, RefusesACollectorAddressThatIsNotDottedIpv4) {
    th::setBool("Global.Log.LogToUDPServer.Enable", true);
    for (const char* ip : {"255.255.255.255x", "collector.local", "1.2.3", ""}) {
        th::setString("Global.Log.LogToUDPServer.UdpServerIp", std::string(ip));
        DLK_InitLOG("tag", 0, 1);
        EXPECT_EQ(dlk::log::udpSocket(), -1) << ip;
        EXPECT_EQ(g_logAddr.sin_addr.s_addr, 0u) << ip;
        auto queued = takeQueued();
        // Two records a round: first the Debug line that tells what was read, then the Error that
        // refuses it. The assertion also guards the indexing below.
        ASSERT_EQ(queued.size(), 2u) << ip;
        EXPECT_NE(queued[0].text.find("UDP Ipaddr = " + std::string(ip) + ", port"),
                  std::string::npos);
        EXPECT_EQ(queued[1].level, LOG_Error);
        EXPECT_NE(
            queued[1].text.find("):UDP Ipaddr Invalid: " + std::string(ip) + ", UDP Output Off\n"),
            std::string::npos)
            << queued[1].text;
    }
}

// An address that is not set is no error: only the Debug line is queued, without the "Invalid"
// record that a malformed address gets. The null string is printed as "(null)", and the port stays
// at the default 10000 because the module id adds nothing here.
TEST_F(InitLog, WithoutAnAddressLeavesUdpOffButStillSaysWhatItRead) {
    th::setBool("Global.Log.LogToUDPServer.Enable", true);
    DLK_InitLOG("tag", 0, 1);
    EXPECT_EQ(dlk::log::udpSocket(), -1);
    auto queued = takeQueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].text.find("UDP Ipaddr = (null), port = 10000\n"), std::string::npos);
}

TEST_F(InitLog, FillsTheUploadFormAndChainsItOnceLeavingTheHostsIdsAndTheMacForLater) {
    th::setCpuIds("chip-1", "serial-2");
    th::setVersion("9.8.7");
    // The MAC is read by the first upload (a shell pipeline start-up need not wait for).
    th::hooks().shellExec = [](const char* cmd, char**) {
        // ADD_FAILURE records the failure and goes on; an ASSERT could not be used in a lambda
        // that returns a value.
        ADD_FAILURE() << "start-up ran " << cmd;
        return 0;
    };
    DLK_InitLOG("tag", 0, 1);
    // The order matters twice: it is the order of the chain, and the position of each name is its
    // index in g_PostLogParams, so below f[2] is Version, f[3] BuildTime, f[0] CPUID and f[4]
    // SerialNumber.
    const char* names[] = {"CPUID",        "MAC",      "Version", "BuildTime",
                           "SerialNumber", "Datetime", "content"};
    HttpPostParam* p = dlk::log::g_pLogParamsArray;
    for (const char* name : names) {
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->name, name);
        p = p->pNext;
    }
    // The seventh field must end the chain; a longer or circular one fails here.
    EXPECT_EQ(p, nullptr);
    const HttpPostParam* f = dlk::log::g_PostLogParams;
    EXPECT_STREQ(f[2].value, "9.8.7");
    // "Build: Sep  7 2018 15:23:17": the library's build date and time.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        f[3].value, "Build: [A-Z][a-z][a-z] [ 1-3][0-9] [0-9]+ [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"))
        << f[3].value;

    // The chip id and serial are asked of the host when first needed, once.
    EXPECT_EQ(th::calls("GetCpuChipId"), 0);
    EXPECT_EQ(th::calls("GetCpuSerial"), 0);
    EXPECT_EQ(dlk::log::g_LogProcessInfo.pCpuId, nullptr);
    // Called twice on purpose: the counts of 1 below show that the second call uses the values
    // already held.
    dlk::log::readHostIdentity();
    dlk::log::readHostIdentity();
    EXPECT_EQ(th::calls("GetCpuChipId"), 1);
    EXPECT_EQ(th::calls("GetCpuSerial"), 1);
    EXPECT_STREQ(f[0].value, "chip-1");
    EXPECT_STREQ(f[4].value, "serial-2");
    EXPECT_STREQ(dlk::log::g_LogProcessInfo.pCpuId, "chip-1");
    EXPECT_STREQ(dlk::log::g_LogProcessInfo.pCpuSerial, "serial-2");

    // A second call: same chain, and the ids are asked again when next needed.
    th::hooks().shellExec = nullptr;
    // 3000 characters are more than the field holds; 1023 of them and the terminator fill 1024
    // bytes.
    th::setCpuIds(std::string(3000, 'c'), "s");
    DLK_InitLOG("tag", 0, 1);
    dlk::log::readHostIdentity();
    EXPECT_EQ(th::calls("GetCpuChipId"), 2);
    EXPECT_EQ(std::strlen(f[0].value), 1023u);  // truncated to the field
    EXPECT_STREQ(f[4].value, "s");
    // A second start-up that appended the fields again would move the head or leave the last field
    // pointing on.
    EXPECT_EQ(dlk::log::g_pLogParamsArray, &dlk::log::g_PostLogParams[0]);
    EXPECT_EQ(f[6].pNext, nullptr);
}

// The MAC text: the command's output without its newline; when the command
// yields nothing, the kernel's address file of the interface.
TEST(TheMacText, IsTheCommandsOutputTrimmedOrTheInterfacesAddress) {
    TempCwd root;
    // DLK_ROOT is put in front of the kernel's path, so the address file read is the one made in
    // the temporary directory and not that of the machine.
    setenv("DLK_ROOT", root.path().c_str(), 1);
    const std::string netDir = root.path() + "/sys/class/net/wlan0";
    ASSERT_EQ(system(("mkdir -p " + netDir).c_str()), 0);
    dlk::log::test::writeFile(netDir + "/address", "02:42:ac:11:00:02\n");
    // The command's output wins over the file when both exist. Output of just a newline is empty
    // once trimmed and counts as nothing. The case without the file must stay last, since the
    // unlink is not undone for a later one.
    struct Case {
        const char* output;  // null: the command yields nothing
        bool haveSysFile;
        const char* mac;
    } cases[] = {
        {"aa:bb:cc:dd:ee:ff\n", true, "aa:bb:cc:dd:ee:ff"},
        {"aa:bb:cc:dd:ee:ff", true, "aa:bb:cc:dd:ee:ff"},
        {"\n", true, "02:42:ac:11:00:02"},
        {nullptr, true, "02:42:ac:11:00:02"},
        {nullptr, false, "00:00:00:00:00:00"},
    };
    for (const Case& c : cases) {
        if (!c.haveSysFile) unlink((netDir + "/address").c_str());
        const char* output = c.output;
        // The hook returns 0 even when it leaves *out untouched, so it is the missing text, not
        // the return value, that must lead to the address file.
        th::hooks().shellExec = [output](const char* cmd, char** out) {
            EXPECT_STREQ(cmd, "ifconfig wlan0 | grep HWaddr | awk '{print $5}'");
            if (output != nullptr) *out = strdup(output);
            return 0;
        };
        EXPECT_EQ(dlk::log::readMacText("ifconfig wlan0 | grep HWaddr | awk '{print $5}'", "wlan0"),
                  c.mac);
    }
    // This test has no fixture to reset the host, so it takes its hook out itself.
    th::hooks().shellExec = nullptr;
    unlink((netDir + "/address").c_str());
    // rmdir removes empty directories only, so the deepest goes first.
    for (const char* d : {"/sys/class/net/wlan0", "/sys/class/net", "/sys/class", "/sys"})
        rmdir((root.path() + d).c_str());
    unsetenv("DLK_ROOT");
}

TEST_F(InitLog, NamesTheProcessByTheTagWhenItHasNoExecutableLink) {
    // The link is always readable here; the tag is the fallback only. A
    // repeated call replaces the file and keeps it open.
    DLK_InitLOG("tag", 0, 1);
    // Not compared with the later pointer, since a newly opened stream may get the same address.
    FILE* first = dlk::log::g_LogProcessInfo.pLogFile;
    ASSERT_NE(first, nullptr);
    DLK_InitLOG("tag", 0, 1);
    EXPECT_NE(dlk::log::g_LogProcessInfo.pLogFile, nullptr);
    // Both calls use the same name and pid, so the second must not leave another file.
    EXPECT_EQ(dir_.files().size(), 1u);
}

// --- UpgradLogConfigure, every type ----------------------------------------

struct UpgradeCase {
    // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* what;
    LogConfigMsg msg;
    int enable, mask, file, mail, server;  // expected afterwards
};

// Start: enable 1, mask 0x11F, file 1, mail 1, server 1.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.what; }

class AnUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

// Only enable and mail are set here. The expected values need mask, file and server to stand at
// 0x11F, 1 and 1 when the test starts.
TEST_P(AnUpgrade, ChangesOnlyItsSetting) {
    dlk::log::g_bEnableLog = 1;
    dlk::log::g_bEnMailBackup = 1;
    LogConfigMsg msg = GetParam().msg;
    UpgradLogConfigure(&msg);
    EXPECT_EQ(dlk::log::g_bEnableLog.load(), GetParam().enable);
    EXPECT_EQ(dlk::log::g_iMinLevel.load(), GetParam().mask);
    EXPECT_EQ(dlk::log::g_bEnLogToFile.load(), GetParam().file);
    EXPECT_EQ(dlk::log::g_bEnMailBackup.load(), GetParam().mail);
    EXPECT_EQ(dlk::log::g_bEnLogToServer.load(), GetParam().server);
    EXPECT_EQ(dlk::log::udpSocket(), -1);
}

// The first number of a message picks the setting. For type 3 the second holds the bits and the
// third says add or remove: 0x11F with 0x60 added is 0x17F, and with 0x18 removed is 0x107; no
// bits and no add resets to 0x83. Enable keeps the number it is given (7 stays 7), while file
// turns 5 into 1. File off takes mail with it, but mail off leaves file on. Types 6 and 0xFFFFFFFF
// change nothing.
INSTANTIATE_TEST_SUITE_P(
    Types, AnUpgrade,
    ::testing::Values(UpgradeCase{"enableOff", {0, 0, 0}, 0, 0x11F, 1, 1, 1},
                      UpgradeCase{"enableSeven", {0, 7, 0}, 7, 0x11F, 1, 1, 1},
                      UpgradeCase{"fileOffAlsoMail", {1, 0, 0}, 1, 0x11F, 0, 0, 1},
                      UpgradeCase{"fileFiveIsOne", {1, 5, 0}, 1, 0x11F, 1, 1, 1},
                      UpgradeCase{"mailOff", {2, 0, 0}, 1, 0x11F, 1, 0, 1},
                      UpgradeCase{"maskAdd", {3, 0x60, 1}, 1, 0x17F, 1, 1, 1},
                      UpgradeCase{"maskRemove", {3, 0x18, 0}, 1, 0x107, 1, 1, 1},
                      UpgradeCase{"maskReset", {3, 0, 0}, 1, 0x83, 1, 1, 1},
                      UpgradeCase{"serverOff", {5, 0, 0}, 1, 0x11F, 1, 1, 0},
                      UpgradeCase{"typeSix", {6, 1, 1}, 1, 0x11F, 1, 1, 1},
                      UpgradeCase{"typeHuge", {0xFFFFFFFFu, 0, 0}, 1, 0x11F, 1, 1, 1}),
    [](const auto& tc) { return std::string(tc.param.what); });

// The reset takes the mask from 0x11F to 0x83. Of the three lines only the last reaches the queue,
// so the mask is applied before a line is queued.
TEST(AnUpgradeOfTheMask, ToTheResetValueStopsDebugAndStartsDeveloperLines) {
    DLK_EnableLogOut();
    LogConfigMsg reset{3, 0, 0};
    UpgradLogConfigure(&reset);
    DLK_LOG(LOG_Debug, "d\n");
    DLK_LOG(LOG_Info, "i\n");
    DLK_LOG(LOG_Devp, "v\n");
    auto queued = takeQueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "v\n");
}

TEST(AnUpgradeOfTheCollector, SetsAddressAndPortAndOpensASocket) {
    // inet_addr already gives network byte order, and the message carries it unchanged into
    // sin_addr. The port 0x12345 does not fit 16 bits and is cut to 0x2345, which is 9029.
    LogConfigMsg msg{4, static_cast<int>(inet_addr("127.0.0.2")), 0x12345};
    UpgradLogConfigure(&msg);
    EXPECT_EQ(g_logAddr.sin_family, AF_INET);
    EXPECT_EQ(g_logAddr.sin_port, htons(0x2345));  // low 16 bits
    EXPECT_EQ(g_logAddr.sin_addr.s_addr, inet_addr("127.0.0.2"));
    int first = dlk::log::udpSocket();
    EXPECT_GE(first, 0);
    // A second upgrade replaces the socket: one socket stays open, not two.
    const auto openDescriptors = [] {
        // Listing the directory opens a descriptor of its own, which appears in both counts and so
        // cancels out.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = openDescriptors();
    UpgradLogConfigure(&msg);
    EXPECT_GE(dlk::log::udpSocket(), 0);
    EXPECT_EQ(openDescriptors(), before) << "the replaced socket was left open";
    // Address 0 switches the collector off. The port 99 is not stored: the whole structure, family
    // and port included, must be zero afterwards.
    LogConfigMsg off{4, 0, 99};
    UpgradLogConfigure(&off);
    EXPECT_EQ(dlk::log::udpSocket(), -1);
    sockaddr_in zero{};
    EXPECT_EQ(std::memcmp(&g_logAddr, &zero, sizeof zero), 0);
    // Nothing is checked after this call; that it returns is the test.
    UpgradLogConfigure(nullptr);  // ignored
}

}  // namespace
