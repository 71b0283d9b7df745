// What downloads leave when their process dies: nothing that outlives the
// next start of the engine and the next download to the same destination,
// and nothing of a download that is still running elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Framework/Network/download_file.h"
#include "Network/net_test_support.h"
#include "common/piece_lock.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

constexpr std::uint64_t kTmpRoom = std::uint64_t{1} << 34;

// A module process that downloads url to dest until it is killed.
class Downloader {
public:
    Downloader(const std::string& url, const std::string& dest, bool viaTmp) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        dlk::testhost::reset();
        dlk::testhost::hooks().freeSize = [viaTmp](const char*) {
            return viaTmp ? kTmpRoom : std::uint64_t{0};
        };
        auto loop = std::make_unique<EngineLoop>();
        Completion c;
        if (InetHttpDlFileAsync(url.c_str(), dest.c_str(), recordCompletion, nullptr, &c) ==
            nullptr) {
            ::_exit(1);
        }
        loop->runUntil([] { return false; });
        ::_exit(0);
    }
    ~Downloader() { killHard(); }
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;
    void killHard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits (bounded by the test's TIMEOUT) until a file in one of dirs that is
// none of known holds bytes, and returns its path.
std::string newBytesIn(const std::vector<std::string>& dirs,
                       const std::vector<std::string>& known) {
    for (;;) {
        for (const std::string& dir : dirs) {
            for (const std::string& name : listDir(dir)) {
                const std::string path = dir + "/" + name;
                struct stat st {};
                if (std::find(known.begin(), known.end(), path) == known.end() &&
                    ::stat(path.c_str(), &st) == 0 && st.st_size > 0)
                    return path;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(KilledDownloads, LeaveNothingOnceTheEngineRestartsAndTheDestinationIsDownloadedAgain) {
    dlk::testhost::reset();
    TestRoot root;
    Nginx nginx{root};
    FaultServer faults;
    LogCapture logs;
    const std::string dest = root / "data/fw.bin";
    writeFile(dest, "the previous firmware");
    const std::string slow = faults.url("/bytes?n=50000000&rate=200000&chunk=20000");

    // A live download elsewhere keeps its temporary through all of this.
    Downloader live(slow, root / "data/other.bin", true);
    const std::string livePiece = newBytesIn({root.dlDir()}, {});

    // Three runs killed mid-download: through the temporary file, directly,
    // and through the temporary file again. Each leaves its piece; each
    // later run's start removes what it finds of the earlier ones.
    std::vector<std::string> pieces{livePiece};
    for (const bool viaTmp : {true, false, true}) {
        Downloader run(slow, dest, viaTmp);
        std::vector<std::string> known = pieces;
        known.push_back(dest);
        pieces.push_back(newBytesIn({root.dlDir(), root / "data"}, known));
        run.killHard();
    }
    std::vector<std::string> left;
    for (const std::string& piece : pieces) {
        if (piece != livePiece && fileExists(piece)) left.push_back(piece);
    }
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(fileExists(livePiece));

    // The restart: the engine sweeps the temporaries, the next download to
    // the destination the part files beside it.
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
    EngineLoop loop;
    nginx.put("fw.bin", pattern(10000));
    Completion c;
    ASSERT_NE(InetHttpDlFileAsync(nginx.url("/fw.bin").c_str(), dest.c_str(), recordCompletion,
                                  nullptr, &c),
              nullptr);
    loop.runUntilDone(c);
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(readFile(dest) == pattern(10000));

    EXPECT_EQ(listDir(root / "data"), std::vector<std::string>{"fw.bin"});
    EXPECT_EQ(listDir(root.dlDir()),
              std::vector<std::string>{livePiece.substr(root.dlDir().size() + 1)})
        << "only the live download's temporary is left";
    for (const std::string& piece : left) {
        EXPECT_EQ(logs.count(LOG_Warn, "Removed " + piece + ","), 1) << piece;
    }
    EXPECT_EQ(logs.count(LOG_Warn, "Removed "), static_cast<int>(left.size()));
    live.killHard();
}

// Downloads to many destinations in one directory share one reading of it
// (within a second): each still removes exactly the dead pieces of its own
// destination, whatever else the directory holds and however the names
// resemble each other, and keeps a live one.
TEST(TheSweepBesideADestination, RemovesOnlyItsOwnDeadPiecesFromASharedListing) {
    TestRoot root;
    LogCapture logs;
    const std::string dir = root / "data";
    // clang-format off
    const std::vector<std::pair<std::string, bool>> names = {  // name, removed by a.bin's sweep
        {"a.bin.11111111-aaaa.part",        true},   // a dead part file
        {"a.bin.22222222-bbbb.part.Xy12Zq", true},   // a dead copy into a part file
        {"a.bin.33333333-cccc.part",        false},  // live: locked below
        {"a.bin.part",                      false},  // no id between the name and ".part"
        {"a.bin.44444444-dddd.partial",     false},  // not a piece's name
        {"a.bin.55555555-eeee.part.toolong", false}, // not a copy's name
        {"ab.bin.66666666-ffff.part",       false},  // another destination's piece
        {"b.a.bin.77777777-0000.part",      false},  // another destination's piece
        {"a.bin",                           false},  // the destination itself
    };
    // clang-format on
    for (const auto& [name, removed] : names) writeFile(dir + "/" + name, "x");
    dlk::pieces::Piece live;
    ASSERT_EQ(live.adopt(dir + "/a.bin.33333333-cccc.part"), 0);

    sweepBeside(dir + "/a.bin");
    for (const auto& [name, removed] : names) {
        EXPECT_EQ(fileExists(dir + "/" + name), !removed) << name;
    }
    EXPECT_EQ(logs.count(LOG_Warn, "Removed "), 2);

    // A second destination in the same directory, within the same second:
    // its dead piece is found in the listing already read.
    sweepBeside(dir + "/ab.bin");
    EXPECT_FALSE(fileExists(dir + "/ab.bin.66666666-ffff.part"));
    sweepBeside(dir + "/a.bin");
    EXPECT_TRUE(fileExists(dir + "/a.bin.33333333-cccc.part")) << "the live piece stays";
    EXPECT_EQ(logs.count(LOG_Warn, "Removed "), 3);
}

}  // namespace
}  // namespace dlk::net::test
