// Pieces of work in progress: kept while their owner lives (in this process
// or another), removed once it is gone, whatever it was killed with.
#include "common/piece_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dlk::pieces {
namespace {

namespace fs = std::filesystem;

class APieceDir : public ::testing::Test {
protected:
    APieceDir() {
        // mkdtemp writes the chosen name into the string it is given, so it needs a writable copy;
        // dir_ is set only on success.
        std::string t = (fs::temp_directory_path() / "dlk-pieces-XXXXXX").string();
        if (::mkdtemp(t.data()) != nullptr) dir_ = t;
    }
    ~APieceDir() override {
        // The children pause for ever, so they are killed and reaped here before their directory
        // goes.
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    // The stream closes at the end of the statement, so the file is left with no owner, just as a
    // dead process would leave it.
    void plain(const std::string& name) const { std::ofstream(at(name)) << "bytes"; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A process that makes the piece, says so and then waits to be killed.
    pid_t ownerOf(const std::string& name) {
        // The parent's read blocks until the child has reported, so the piece exists and is held
        // by the time this returns. A child that dies early closes the pipe and fails the read
        // instead of hanging it.
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // The loop below never returns, so this object's destructor never runs: only the death
            // of the process gives the piece up.
            Piece p;
            const char ok = p.create(at(name), O_WRONLY, 0600) == 0 ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(ok, '1');
        children_.push_back(pid);
        return pid;
    }
    // Waiting for the child matters: once it is reaped its descriptors are closed, so a following
    // sweep finds the piece without an owner. The pid is then forgotten, because the destructor
    // must not signal a number the system may have given to another process.
    void killHard(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    }
    // Returns the full paths the sweep reported, sorted because directory order is not fixed.
    std::vector<std::string> sweepAll(const std::string& pattern) {
        std::vector<std::string> seen;
        sweep(dir_, pattern, [&](const std::string& p) { seen.push_back(p); });
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    std::string dir_;
    std::vector<pid_t> children_;
};

TEST_F(APieceDir, KeepsThePiecesOfLiveOwnersAndRemovesEachOfADeadOneOnce) {
    const pid_t a = ownerOf("a.1.part");
    const pid_t b = ownerOf("a.2.part");
    Piece mine;
    ASSERT_EQ(mine.create(at("a.3.part"), O_WRONLY, 0600), 0);
    // Two pieces belong to other processes and one to this one; the sweep must respect its own
    // process's piece too.
    EXPECT_TRUE(sweepAll("a.*.part").empty());

    killHard(a);
    EXPECT_EQ(sweepAll("a.*.part"), std::vector<std::string>{at("a.1.part")});
    EXPECT_TRUE(sweepAll("a.*.part").empty()) << "a removal is reported once";
    EXPECT_EQ(names(), (std::vector<std::string>{"a.2.part", "a.3.part"}));

    killHard(b);
    mine.reset();  // this process's own piece, given up
    EXPECT_EQ(sweepAll("a.*.part"), (std::vector<std::string>{at("a.2.part"), at("a.3.part")}));
    EXPECT_TRUE(names().empty());
}

TEST_F(APieceDir, TouchesOnlyMatchingRegularFiles) {
    plain("fw.bin");         // the destination itself
    plain("fw.bin.x.part");  // an orphan
    plain("other.x.part");   // another destination's
    plain("target");         // reached through a link
    ASSERT_EQ(::symlink("target", at("fw.bin.link.part").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("fw.bin.fifo.part").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(at("fw.bin.dir.part").c_str(), 0700), 0);

    // The link, the fifo and the directory match this pattern as well and stay only because they
    // are not regular files. The link's target must survive too.
    EXPECT_EQ(sweepAll(literal("fw.bin") + ".*.part"),
              std::vector<std::string>{at("fw.bin.x.part")});
    EXPECT_EQ(names(), (std::vector<std::string>{"fw.bin", "fw.bin.dir.part", "fw.bin.fifo.part",
                                                 "fw.bin.link.part", "other.x.part", "target"}));
}

TEST_F(APieceDir, MatchesPatternCharactersOfANameLiterally) {
    plain("a[1]*.x.part");
    plain("a1b.x.part");  // what "a[1]*" would match as a pattern
    // Unescaped, the pattern a[1]*.*.part would match a1b.x.part, with b taken by the first star,
    // and would miss the intended file, whose second character is a bracket and not 1.
    EXPECT_EQ(sweepAll(literal("a[1]*") + ".*.part"), std::vector<std::string>{at("a[1]*.x.part")});
    EXPECT_EQ(names(), std::vector<std::string>{"a1b.x.part"});
}

TEST_F(APieceDir, LocksTemporaryAndAdoptedFilesUntilTheyAreReleased) {
    std::string tmpl = at("arch.gz.XXXXXX");
    Piece temp;
    ASSERT_EQ(temp.createTemp(tmpl, 0640), 0);
    // createTemp fills the chosen name into tmpl itself, so the later checks can use it as the
    // path.
    EXPECT_EQ(temp.path(), tmpl);
    EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::fstat(temp.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    plain("copy.part");
    Piece adopted;
    ASSERT_EQ(adopted.adopt(at("copy.part")), 0);
    // A failed adopt still lets go of the piece held before, but leaves its file in place, so
    // copy.part can be adopted again below.
    EXPECT_EQ(adopted.adopt(at("missing.part")), -ENOENT);
    EXPECT_FALSE(adopted.held());
    ASSERT_EQ(adopted.adopt(at("copy.part")), 0);

    EXPECT_TRUE(sweepAll("*").empty());
    EXPECT_FALSE(removeIfOrphaned(at("copy.part")));

    // A lock goes with its file when the file is renamed.
    ASSERT_EQ(::rename(at("copy.part").c_str(), at("copy").c_str()), 0);
    // The object is told the new path; the lock itself needs no renewal.
    adopted.renamed(at("copy"));
    EXPECT_FALSE(removeIfOrphaned(at("copy")));

    // reset gives up the lock and leaves the file on disk, which is why the sweep below still
    // finds both.
    temp.reset();
    adopted.reset();
    std::vector<std::string> both{at("copy"), tmpl};
    // sweepAll returns sorted paths, and arch.gz comes before copy.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(sweepAll("*"), both);
}

TEST_F(APieceDir, RefusesToCreateOverAnExistingFile) {
    plain("taken.part");
    Piece p;
    EXPECT_EQ(p.create(at("taken.part"), O_WRONLY, 0600), -EEXIST);
    EXPECT_FALSE(p.held());
    EXPECT_EQ(names(), std::vector<std::string>{"taken.part"});
}

TEST(APath, SplitsIntoDirectoryAndName) {
    // clang-format off
    struct Case { const char* path; const char* dir; const char* name; };
    // The split is at the last slash. A bare name gets "." and a name directly under the root
    // keeps "/", so the directory part is never empty.
    const Case cases[] = {
        {"a/b/c",  "a/b", "c"},
        {"c",      ".",   "c"},
        {"/c",     "/",   "c"},
        {"/a/c",   "/a",  "c"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(directoryOf(c.path), c.dir) << c.path;
        EXPECT_EQ(nameOf(c.path), c.name) << c.path;
    }
}

}  // namespace
}  // namespace dlk::pieces
