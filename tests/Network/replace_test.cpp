// A replaced destination keeps what it was: its mode, owner and group, the
// symlink that named it and the other names it has; a new one gets the mode
// a new file gets (0666 & ~umask).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Network/net_test_support.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

enum class Dest {
    Absent,
    Mode0644,
    Mode0640OtherGroup,  // a group the process is not in by default
    OtherOwner,          // another user's file (the process may set owners: root)
    RelativeLink,        // "fw.bin" -> "real/fw.bin"
    AbsoluteLink,        // "fw.bin" -> "<dir>/real/fw.bin"
    TwoLinks,            // "fw.bin" and "twin" are one file
};

struct IdentityCase {
    const char* name;
    friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
    Dest dest;
    mode_t umask;
    mode_t mode;  // of the file the destination names afterwards
};

constexpr uid_t kOtherUser = 4242;
constexpr gid_t kOtherGroup = 4243;

class AReplacedDestination : public ::testing::TestWithParam<IdentityCase> {
protected:
    AReplacedDestination() { dlk::testhost::reset(); }

    TestRoot root;
    Nginx nginx{root};
    LogCapture logs;
    EngineLoop loop;
};

TEST_P(AReplacedDestination, KeepsItsModeOwnerAndLinks) {
    const IdentityCase& p = GetParam();
    const bool root_ = ::geteuid() == 0;
    if ((p.dest == Dest::Mode0640OtherGroup || p.dest == Dest::OtherOwner) && !root_) {
        GTEST_SKIP() << "giving a file another user or group needs root here";
    }
    // An umask that takes the owner's bits away makes the test's own
    // directories unusable to anyone but root.
    if ((p.umask & 0700) != 0 && !root_) GTEST_SKIP() << "an umask of 0" << std::oct << p.umask;
    const std::string content = pattern(200000, 11);
    nginx.put("fw.bin", content);
    const mode_t oldUmask = ::umask(p.umask);
    for (const bool viaTmp : {false, true}) {
        SCOPED_TRACE(viaTmp ? "through the temporary file" : "direct");
        dlk::testhost::hooks().freeSize = [viaTmp](const char*) {
            return viaTmp ? std::uint64_t{1} << 34 : std::uint64_t{0};
        };
        const std::string dir = root / (viaTmp ? "data/tmp" : "data/direct");
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
        const std::string dest = dir + "/fw.bin";
        std::string file = dest;  // what the destination names
        switch (p.dest) {
            case Dest::Absent:
                break;
            case Dest::Mode0644:
                writeFile(dest, "old");
                ASSERT_EQ(::chmod(dest.c_str(), 0644), 0);
                break;
            case Dest::Mode0640OtherGroup:
                writeFile(dest, "old");
                ASSERT_EQ(::chown(dest.c_str(), ::geteuid(), kOtherGroup), 0);
                ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
                break;
            case Dest::OtherOwner:
                writeFile(dest, "old");
                ASSERT_EQ(::chown(dest.c_str(), kOtherUser, kOtherGroup), 0);
                ASSERT_EQ(::chmod(dest.c_str(), 0604), 0);
                break;
            case Dest::RelativeLink:
            case Dest::AbsoluteLink:
                file = dir + "/real/fw.bin";
                writeFile(file, "old");
                ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
                ASSERT_EQ(::symlink(p.dest == Dest::RelativeLink ? "real/fw.bin" : file.c_str(),
                                    dest.c_str()),
                          0);
                break;
            case Dest::TwoLinks:
                writeFile(dest, "old");
                ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
                ASSERT_EQ(::link(dest.c_str(), (dir + "/twin").c_str()), 0);
                break;
        }
        struct stat before {};
        const bool existed = ::stat(file.c_str(), &before) == 0;

        Completion c;
        ASSERT_NE(InetHttpDlFileAsync(nginx.url("/fw.bin").c_str(), dest.c_str(), recordCompletion,
                                      nullptr, &c),
                  nullptr);
        loop.runUntilDone(c);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c.path, dest);

        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_TRUE(readFile(file) == content);
        EXPECT_EQ(after.st_mode & 07777, p.mode);
        if (existed) {
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
        struct stat link {};
        ASSERT_EQ(::lstat(dest.c_str(), &link), 0);
        const bool isLink = p.dest == Dest::RelativeLink || p.dest == Dest::AbsoluteLink;
        EXPECT_EQ(S_ISLNK(link.st_mode), isLink) << "the link was replaced by a file";
        if (p.dest == Dest::TwoLinks) {
            EXPECT_TRUE(readFile(dir + "/twin") == content) << "the other name kept the old bytes";
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_nlink, 2u);
        }
        // Nothing of the download is left beside either name.
        std::vector<std::string> expected{"fw.bin", "real"};
        if (p.dest == Dest::TwoLinks) expected.push_back("twin");
        std::vector<std::string> names = listDir(dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
        EXPECT_EQ(listDir(dir + "/real").size(), isLink ? 1u : 0u);
        EXPECT_TRUE(listDir(root.dlDir()).empty());
    }
    ::umask(oldUmask);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, AReplacedDestination, ::testing::Values(
    IdentityCase{"AbsentUmask022",          Dest::Absent,             022, 0644},
    IdentityCase{"AbsentUmask077",          Dest::Absent,             077, 0600},
    IdentityCase{"AbsentUmask0277",         Dest::Absent,             0277, 0400},
    IdentityCase{"Mode0644Umask077",        Dest::Mode0644,           077, 0644},
    IdentityCase{"Mode0640OtherGroup",      Dest::Mode0640OtherGroup, 022, 0640},
    IdentityCase{"OtherOwner",              Dest::OtherOwner,         022, 0604},
    IdentityCase{"RelativeLink",            Dest::RelativeLink,       077, 0640},
    IdentityCase{"AbsoluteLink",            Dest::AbsoluteLink,       022, 0640},
    IdentityCase{"TwoHardLinks",            Dest::TwoLinks,           022, 0640}),
    [](const auto& tpi) { return std::string(tpi.param.name); });
// clang-format on

TEST(APartFile, IsReadableByItsOwnerOnlyWhileItIsWritten) {
    dlk::testhost::reset();
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
    TestRoot root;
    FaultServer faults;
    EngineLoop loop;
    const mode_t oldUmask = ::umask(0);
    const std::string dest = root / "data/fw.bin";
    Completion c;
    const char* id =
        InetHttpDlFileAsync(faults.url("/bytes?n=300000&rate=1000000&chunk=30000").c_str(),
                            dest.c_str(), recordCompletion, nullptr, &c);
    ASSERT_NE(id, nullptr);
    const std::string part = dest + "." + std::string(id) + ".part";
    struct stat st {};
    ASSERT_EQ(::stat(part.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    loop.runUntilDone(c);
    ASSERT_EQ(c.status, 0);
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ::umask(oldUmask);
}

}  // namespace
}  // namespace dlk::net::test
