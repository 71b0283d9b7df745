/*
 * Runs the host's file and shell helpers on real files and compares the results with independent
 * means: the bytes read back, zlib's own reader and the md5sum program. Each file test works in
 * the fixture's directory and often ends by comparing its listing, a string of names each followed
 * by a space, which exposes a leftover temporary as well as a missing target. Failure cases pass
 * missing paths, directories and null pointers, and expect an error answer with nothing left on
 * disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "dlk_host.h"
#include "support/temp_dir.h"

namespace {

using dlk::test::readFile;
using dlk::test::TempDir;

// The helpers hand back C heap text that the caller must release with free, not delete. A
// unique_ptr skips its deleter for null, so a null answer can be wrapped too.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, Free>;

// The same seed gives the same bytes on every run, so a failure can be repeated. A length of 0
// gives an empty string.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A failed open or read comes back as a marker text, so the caller's comparison fails and shows
// which it was.
std::string gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "<not gzip>";
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // gzread answers 0 at the end and a negative number on an error; what was inflated before the
    // error is dropped.
    if (n < 0) out = "<broken>";
    gzclose(gz);
    return out;
}

// What the system's md5sum says (the test's own pipe, not the host's).
std::string md5sum(const std::string& path) {
    // The quotes keep spaces in the path away from the shell; a path with a single quote in it
    // would break the command.
    std::string cmd = "md5sum '" + path + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[64] = {};
    // The digest is the first 32 characters of the output; the file name after it is left unread.
    size_t n = std::fread(buf, 1, 32, p);
    pclose(p);
    return std::string(buf, n);
}

class HostFiles : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a directory.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    TempDir dir_;
};

TEST_F(HostFiles, CopiesWholeFilesOverTheirTarget) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{3 * 1024 * 1024 + 7}}) {
        SCOPED_TRACE(size);
        const std::string data = randomBytes(size, static_cast<unsigned>(size));
        const std::string src = dir_.write("src", data);
        // These 50 bytes outlast the copies of 0 and 1 byte, so a target that was overwritten but
        // not cut to length would show.
        dir_.write("dst", "old content that is longer than some of the copies");
        ASSERT_EQ(CopyFile(src.c_str(), dir_.file("dst").c_str()), 0);
        EXPECT_EQ(readFile(dir_.file("dst")), data);
        EXPECT_EQ(dir_.listing(), "dst src ");  // no temporary left behind
    }
}

// A source on another file system, which the kernel may refuse to copy
// itself, and one that claims no length (those in /proc): the bytes must
// still all arrive, through the buffered way.
TEST_F(HostFiles, CopiesFilesThatClaimNoLength) {
    const std::string data = readFile("/proc/self/cmdline");
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(CopyFile("/proc/self/cmdline", dir_.file("dst").c_str()), 0);
    EXPECT_EQ(readFile(dir_.file("dst")), data);
    EXPECT_EQ(dir_.listing(), "dst ");
}

// A source in RAM (/dev/shm) copied onto the test's directory, as a
// download's temporary is copied beside its destination: across file
// systems the kernel copies with sendfile, in steps of 8 MiB, so a size
// over one step checks that every step continues where the last stopped.
TEST_F(HostFiles, CopiesFromAnotherFileSystemInSeveralKernelSteps) {
    char shm[] = "/dev/shm/dlk-host-copy-XXXXXX";
    const int fd = ::mkstemp(shm);
    if (fd < 0) GTEST_SKIP() << "no /dev/shm";
    ::close(fd);
    // The last size is 4,097 bytes over 8 MiB, so a second step has to carry exactly that tail.
    for (size_t size : {size_t{0}, size_t{1}, size_t{8 * 1024 * 1024 + 4097}}) {
        SCOPED_TRACE(size);
        const std::string data = randomBytes(size, static_cast<unsigned>(size) + 1);
        {
            std::FILE* f = std::fopen(shm, "wb");
            ASSERT_NE(f, nullptr);
            // EXPECT, not ASSERT, so that the file is still closed after a short write. The close
            // also flushes the buffered bytes, which must happen before CopyFile reads them.
            EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
            std::fclose(f);
        }
        ASSERT_EQ(CopyFile(shm, dir_.file("dst").c_str()), 0);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
        EXPECT_TRUE(readFile(dir_.file("dst")) == data);
        EXPECT_EQ(dir_.listing(), "dst ");
    }
    ::unlink(shm);
}

TEST_F(HostFiles, LeavesNothingBehindWhenACopyFails) {
    const std::string src = dir_.write("src", "data");
    EXPECT_LT(CopyFile(dir_.file("missing").c_str(), dir_.file("dst").c_str()), 0);
    EXPECT_LT(CopyFile(src.c_str(), dir_.file("no/such/dir/dst").c_str()), 0);
    EXPECT_LT(CopyFile(dir_.path().c_str(), dir_.file("dst").c_str()), 0);  // a directory
    EXPECT_LT(CopyFile(nullptr, dir_.file("dst").c_str()), 0);
    EXPECT_LT(CopyFile(src.c_str(), nullptr), 0);
    EXPECT_EQ(dir_.listing(), "src ");
}

TEST_F(HostFiles, WritesGzipArchivesThatInflateToTheSource) {
    // An empty file, a short one, bytes that hardly compress and a megabyte that compresses very
    // well; each archive replaces the one before.
    for (const std::string& data : {std::string(), std::string("hello\n"), randomBytes(200000, 3),
                                    std::string(1 << 20, 'a')}) {
        const std::string src = dir_.write("log.txt", data);
        ASSERT_EQ(GZipFileCompress(src.c_str(), dir_.file("log.gz").c_str()), 0);
        EXPECT_EQ(gunzip(dir_.file("log.gz")), data);
    }
    EXPECT_EQ(dir_.listing(), "log.gz log.txt ");
    EXPECT_NE(GZipFileCompress(dir_.file("missing").c_str(), dir_.file("x.gz").c_str()), 0);
    EXPECT_NE(GZipFileCompress(dir_.file("log.txt").c_str(), dir_.file("no/x.gz").c_str()), 0);
    EXPECT_NE(GZipFileCompress(nullptr, dir_.file("x.gz").c_str()), 0);
    // The failed calls must neither create x.gz nor disturb the earlier archive.
    EXPECT_EQ(dir_.listing(), "log.gz log.txt ");
}

TEST_F(HostFiles, RemovesTheTemporariesOfDeadWritersButNotOfLiveOnes) {
    // What a writer killed mid-archive (or mid-copy) leaves: an unlocked
    // temporary. One still being written is locked by its writer.
    dir_.write("1_mod_0.log.gz.Ab12Cd", "half an archive");
    dir_.write("dst.Zx98Yw", "half a copy");
    dir_.write("live.gz.Qq11Rr", "being written");
    // A flock belongs to the open file, not to the process, so this lock also holds against a
    // second open made by the helpers in this same process.
    const int live = ::open(dir_.file("live.gz.Qq11Rr").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    // It has the same kind of six-character ending, but notes.txt is neither an archive nor the
    // target of a call below, so it must stay.
    dir_.write("notes.txt.Ab12Cd", "not a temporary of ours");

    const std::string src = dir_.write("log.txt", "line\n");
    ASSERT_EQ(GZipFileCompress(src.c_str(), dir_.file("2_mod_0.log.gz").c_str()), 0);
    ASSERT_EQ(CopyFile(src.c_str(), dir_.file("dst").c_str()), 0);
    EXPECT_EQ(dir_.listing(), "2_mod_0.log.gz dst live.gz.Qq11Rr log.txt notes.txt.Ab12Cd ");
    ::close(live);
}

TEST_F(HostFiles, HashesFilesAsMd5sumDoes) {
    for (size_t size : {size_t{0}, size_t{3}, size_t{1 << 20}}) {
        const std::string path = dir_.write("f" + std::to_string(size), randomBytes(size, 9));
        HeapText hex(EvpMD5HashFile(path.c_str()));
        ASSERT_TRUE(hex);
        EXPECT_EQ(std::string(hex.get()), md5sum(path));
    }
    HeapText empty(EvpMD5HashFile(dir_.file("f0").c_str()));
    // The known MD5 of zero bytes checks the answer without relying on the md5sum program.
    EXPECT_STREQ(empty.get(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(EvpMD5HashFile(dir_.file("missing").c_str()), nullptr);
    EXPECT_EQ(EvpMD5HashFile(dir_.path().c_str()), nullptr);
    EXPECT_EQ(EvpMD5HashFile(nullptr), nullptr);
    EXPECT_EQ(EvpSystemInit(), 0);
}

TEST_F(HostFiles, ReportsFreeSpaceOfExistingPaths) {
    EXPECT_GT(GetPartitionFreeSize(dir_.path().c_str()), 0u);
    // 0 is also the answer for a path that cannot be examined, so it does not tell a full
    // partition from a missing one.
    EXPECT_EQ(GetPartitionFreeSize(dir_.file("missing").c_str()), 0u);
    EXPECT_EQ(GetPartitionFreeSize(nullptr), 0u);
}

TEST(HostShell, HandsBackTheWholeOutputAndTheExitStatus) {
    struct Case {
        const char* cmd;
        const char* out;  // nullptr: no text
        int status;
    };
    // The text comes back untrimmed: echo keeps its newline and printf has none. Without standard
    // output the pointer stays null, even when the command wrote to standard error.
    for (const Case& c :
         {Case{"printf 'a\\nb'", "a\nb", 0}, Case{"echo x; exit 3", "x\n", 3},
          Case{"true", nullptr, 0}, Case{"exit 7", nullptr, 7}, Case{"echo err >&2", nullptr, 0}}) {
        SCOPED_TRACE(c.cmd);
        char* raw = nullptr;
        EXPECT_EQ(GetShellExecResult(c.cmd, &raw), c.status);
        HeapText out(raw);
        if (c.out == nullptr) {
            EXPECT_EQ(out, nullptr);
        } else {
            EXPECT_STREQ(out.get(), c.out);
        }
    }
    char* raw = nullptr;
    // 300,000 bytes are more than a Linux pipe holds by default (64 KiB), so the output must be
    // read while the command runs. The zeros become z because a zero byte would end the C string.
    EXPECT_EQ(GetShellExecResult("head -c 300000 /dev/zero | tr '\\0' 'z'", &raw), 0);
    HeapText big(raw);
    ASSERT_TRUE(big);
    EXPECT_EQ(std::string(big.get()), std::string(300000, 'z'));
    EXPECT_EQ(GetShellExecResult("exit 2", nullptr), 2);
    // raw still points at the text that big owns; clearing it makes the null check below
    // meaningful.
    raw = nullptr;
    EXPECT_EQ(GetShellExecResult(nullptr, &raw), -1);
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
