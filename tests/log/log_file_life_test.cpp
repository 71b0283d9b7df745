// The log file over a device's life: size restarts that a follower reads
// through, a killed run whose last lines the next run keeps, and a full
// flash that leaves only whole lines and says what it could not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "dlk_log.h"
#include "log/log_state.h"
#include "tests/log/log_test_util.h"
#include "tests/support/run_until.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::BatchWatcher;
using dlk::log::test::readFile;
using dlk::log::test::TempCwd;
using dlk::log::test::writeFile;

// "seq NNNNNNN " and padding to a 100-byte text.
std::string numbered(std::uint64_t n) {
    char head[32];
    std::snprintf(head, sizeof head, "seq %07llu ", static_cast<unsigned long long>(n));
    std::string text = head;
    text.append(99 - text.size(), 'p');
    text += '\n';
    return text;
}

// The sequence numbers of the whole numbered lines in text, in order, and
// the lines that are not whole.
struct Seen {
    std::vector<std::uint64_t> seqs;
    std::vector<std::string> torn;
};

Seen scan(const std::string& text) {
    static const std::regex whole(R"(seq (\d{7}) p{87}$)");
    Seen seen;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.find("seq ") == std::string::npos) continue;
        std::smatch m;
        if (end != std::string::npos && std::regex_search(line, m, whole) &&
            line.find("seq ") == line.rfind("seq ")) {
            seen.seqs.push_back(std::stoull(m[1]));
        } else {
            seen.torn.push_back(line.substr(0, 120));
        }
    }
    return seen;
}

class LogFileLife : public ::testing::Test {
protected:
    void SetUp() override {
        dlk::testhost::reset();
        // Every line waits in the queue if it must: nothing here is dropped.
        dlk::testhost::setInt("Global.Log.QueueLimitBytes", 64 << 20);
    }
    TempCwd dir_;
};

// A reader following the file by name (tail -F) while the module logs 50,000
// lines a second across 20 size restarts: the full file is renamed to
// "<name>.1" and a fresh one opened, so the reader goes on with the new file
// and sees every line, in order.
TEST_F(LogFileLife, TailFollowingTheNameSeesEveryLineAcrossTwentyRestarts) {
    DLK_InitLOG("tag", 0, 1);
    const std::string logPath =
        dir_.path() + "/" + std::string(dlk::log::g_LogProcessInfo.logPath).substr(2);
    TempCwd outDir;
    const std::string outPath = outDir.path() + "/tail.out";

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string file = logPath;
    char tail[] = "tail";
    char n[] = "-n";
    char all[] = "+1";
    char follow[] = "-F";
    char* argv[] = {tail, n, all, follow, file.data(), nullptr};
    pid_t tailPid = -1;
    ASSERT_EQ(posix_spawnp(&tailPid, "tail", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{tailPid};

    BatchWatcher batches;
    DLK_RunLogService();
    // 20 restarts and some: 21 MiB of lines of about 128 bytes on disk.
    constexpr std::uint64_t kLines = 21ull * (1 << 20) / 128;
    std::uint32_t pos = dlk::log::g_LogRdPos.load();
    for (std::uint64_t i = 0; i < kLines; ++i) {
        DLK_LogStrWithoutPrint(LOG_Info, numbered(i).c_str());
        // About 50,000 lines a second: 500 lines, then 10 ms.
        if (i % 500 == 499) usleep(10 * 1000);
    }
    DLK_LogStrWithoutPrint(LOG_Info, "the end\n");
    batches.waitFor(pos + static_cast<std::uint32_t>(kLines) + 1);
    dlk::test::waitUntil(
        "the last line in the file",
        [&] { return readFile(outPath).find("the end\n") != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(50));

    Seen seen = scan(readFile(outPath));
    EXPECT_TRUE(seen.torn.empty()) << seen.torn.front();
    ASSERT_EQ(seen.seqs.size(), kLines)
        << "lines the follower missed: " << kLines - seen.seqs.size();
    for (std::uint64_t i = 0; i < kLines; ++i) ASSERT_EQ(seen.seqs[i], i);
    // The restarts happened: one generation beside the file, both bounded.
    EXPECT_EQ(dir_.files().size(), 2u);
    EXPECT_LE(readFile(logPath + ".1").size(), 0xFFFFFu + 99 * 130);
}

// A run killed with -9 while it logs fast: the next run of the executable
// keeps its newest log as the previous log, with the last line the killed
// run had on disk; with KeepPrevious false nothing of it stays.
TEST_F(LogFileLife, TheNextRunKeepsTheLastLinesOfAKilledRun) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "KeepPrevious true" : "KeepPrevious false");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            DLK_InitLOG("tag", 0, 1);
            DLK_RunLogService();
            bool told = false;
            for (std::uint64_t i = 0;; ++i) {
                DLK_LogStrWithoutPrint(LOG_Info, numbered(i).c_str());
                if (i % 200 == 199) usleep(1000);
                // Once the file has restarted twice, the parent may kill.
                if (!told && i > 20000) {
                    char b = 'r';
                    if (write(ready[1], &b, 1) != 1) _exit(3);
                    told = true;
                }
            }
        }
        close(ready[1]);
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        close(ready[0]);
        usleep(20 * 1000);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);

        const std::string childLog =
            dlk::log::test::exeBaseName() + "_" + std::to_string(child) + ".log";
        std::uint64_t last = 0;
        for (const std::string& f : {childLog, childLog + ".1"}) {
            Seen s = scan(readFile(f));
            if (!s.seqs.empty()) last = std::max(last, s.seqs.back());
        }
        ASSERT_GT(last, 0u);

        dlk::testhost::setBool("Global.Log.KeepPrevious", keep);
        DLK_InitLOG("tag", 0, 1);
        const std::string previous = dlk::log::test::exeBaseName() + "_previous.log";
        auto files = dir_.files();
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = {
            std::string(dlk::log::g_LogProcessInfo.logPath).substr(2)};
        if (keep) expected.push_back(previous);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        if (keep) {
            Seen s = scan(readFile(previous));
            ASSERT_FALSE(s.seqs.empty());
            EXPECT_EQ(s.seqs.back(), last);
        }
        unlink(previous.c_str());
    }
}

// Mounts a small tmpfs at path, in a mount namespace of this process's own
// when it is not root. False when neither is allowed here.
bool privateTmpfs(const std::string& path, const char* size) {
    std::string opts = std::string("size=") + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) == 0) return true;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// A full flash: the module logs into a file system that fills up, then gets
// its space back. The file holds only whole lines, every line missing from
// it is counted in a "N log lines not written: no space" line written once
// there is room again, and logging goes on.
TEST_F(LogFileLife, AFullFlashLeavesWholeLinesAndCountsWhatItCouldNotWrite) {
    const std::string fs = dir_.path() + "/fs";
    ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
    const std::string copy = dir_.path() + "/copy.log";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!privateTmpfs(fs, "256k")) _exit(77);
        if (chdir(fs.c_str()) != 0) _exit(3);
        DLK_InitLOG("tag", 0, 1);
        // Leaves about 40 KiB of room.
        writeFile("filler", std::string(216 * 1024, 'f'));
        BatchWatcher batches;
        DLK_RunLogService();
        std::uint32_t pos = dlk::log::g_LogRdPos.load();
        std::uint64_t n = 0;
        for (; n < 3000; ++n) DLK_LogStrWithoutPrint(LOG_Info, numbered(n).c_str());
        pos += 3000;
        batches.waitFor(pos);
        unlink("filler");
        for (; n < 3100; ++n) DLK_LogStrWithoutPrint(LOG_Info, numbered(n).c_str());
        pos += 100;
        batches.waitFor(pos);
        writeFile(copy, readFile(std::string(dlk::log::g_LogProcessInfo.logPath)));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (neither root nor a user namespace): "
                        "the full flash is not exercised";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::string text = readFile(copy);
    Seen seen = scan(text);
    EXPECT_TRUE(seen.torn.empty()) << seen.torn.size() << " torn, first: " << seen.torn.front();
    ASSERT_FALSE(seen.seqs.empty());
    EXPECT_EQ(seen.seqs.back(), 3099u);  // logging went on once there was room
    std::uint64_t counted = 0;
    static const std::regex gap(R"(:(\d+) log lines not written: no space\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), gap);
         it != std::sregex_iterator(); ++it)
        counted += std::stoull((*it)[1]);
    const std::uint64_t missing = 3100 - seen.seqs.size();
    EXPECT_GT(missing, 0u);
    EXPECT_EQ(counted, missing);
}

}  // namespace
