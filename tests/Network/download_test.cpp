// Downloads against nginx and the fault server on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Network/net_test_support.h"
#include "support/run_until.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

// Fixture for whole downloads: a test starts one, runs the loop until its completion call, then
// compares the recorded call, the files and the log. Hooks on the test host choose the free space
// and replace the file copy.
class ADownload : public ::testing::Test {
protected:
    ADownload() { dlk::testhost::reset(); }

    // Unlike the cancellation fixture, returns the engine's own pointer, so a test can check for
    // null; tests that need the id after the completion copy it first.
    const char* start(const std::string& url, const char* path, Completion& c) {
        return InetHttpDlFileAsync(url.c_str(), path, recordCompletion, recordProgress, &c);
    }
    void finish(Completion& c) { loop.runUntilDone(c); }
    // Copies as the reference host does, recording each call.
    void recordCopies() {
        // Keeps a pointer to the fixture, and the list it fills is declared before the loop, so it
        // is destroyed after it. Returning 0 reports a successful copy.
        dlk::testhost::hooks().copyFile = [this](const char* src, const char* dst) {
            copies.emplace_back(src, dst);
            writeFile(dst, readFile(src));
            return 0;
        };
    }

    TestRoot root;
    Nginx nginx{root};
    LogCapture logs;
    // Source and destination of each copy, in call order; tests read it after the completion.
    std::vector<std::pair<std::string, std::string>> copies;
    EngineLoop loop;
};

// One run over HTTP or HTTPS, with the free space that decides where the bytes are collected.
struct SchemeCase {
    const char* name;
    friend void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.name; }
    bool https;
    std::uint64_t freeBytes;  // decides between the temporary file and the destination
};

class ADownloadOverEachScheme : public ADownload,
                                public ::testing::WithParamInterface<SchemeCase> {};

// Runs the successful path from start to end: exact bytes on disk, one completion call with
// matching fields, progress that never falls and ends at 100, and no leftover files.
TEST_P(ADownloadOverEachScheme, StoresTheExactBytesAndReportsSuccessOnce) {
    const SchemeCase& p = GetParam();
    dlk::testhost::hooks().freeSize = [&](const char*) { return p.freeBytes; };
    recordCopies();
    // 3145745 bytes; the odd 17 at the end leaves a last piece that is not a round block.
    const std::string content = pattern(3 * 1024 * 1024 + 17, 5);
    nginx.put("fw.bin", content);
    const std::string dest = root / "data/fw.bin";
    const std::string url = p.https ? nginx.sslUrl("/fw.bin") : nginx.url("/fw.bin");
    Completion c;
    const char* id = start(url, dest.c_str(), c);
    ASSERT_NE(id, nullptr);
    // Copied now because the comparison with the reported id comes after the request has ended.
    const std::string idCopy = id;
    EXPECT_EQ(idCopy.size(), 36u);
    finish(c);

    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
    // The body went to the file, so the completion carries no data in memory.
    EXPECT_FALSE(c.hadData);
    EXPECT_EQ(c.size, content.size());
    EXPECT_EQ(c.url, url);
    EXPECT_EQ(c.path, dest);
    EXPECT_EQ(c.id, idCopy);
    EXPECT_TRUE(readFile(dest) == content) << "the destination differs from the served file";
    ASSERT_FALSE(c.progress.empty());
    EXPECT_EQ(c.progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(c.progress.begin(), c.progress.end()));
    // 104857600 is 100 * 1024 * 1024. With 1 << 34 bytes free the download goes through the
    // temporary file and needs one copy; with 1000 it is written beside the destination and needs
    // none.
    const bool temp = p.freeBytes >= 104857600;
    EXPECT_EQ(copies.size(), temp ? 1u : 0u);
    EXPECT_TRUE(listDir(root.dlDir()).empty()) << "a temporary file was left behind";
    // The destination is the only entry, so no part file was left next to it.
    EXPECT_EQ(listDir(root / "data"), std::vector<std::string>{"fw.bin"});
}

INSTANTIATE_TEST_SUITE_P(Schemes, ADownloadOverEachScheme,
                         ::testing::Values(SchemeCase{"HttpThroughTmp", false, 1ull << 34},
                                           SchemeCase{"HttpDirect", false, 1000},
                                           SchemeCase{"HttpsThroughTmp", true, 1ull << 34},
                                           SchemeCase{"HttpsDirect", true, 1000}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

// The rogue server's certificate fails the check during the handshake, before any body byte, hence
// size 0. The start itself succeeds; the failure comes through the completion call, as the negated
// libcurl code.
TEST_F(ADownload, FailsAgainstACertificateTheCaDidNotSign) {
    nginx.put("fw.bin", "secret");
    const std::string dest = root / "data/fw.bin";
    Completion c;
    ASSERT_NE(start(nginx.rogueUrl("/fw.bin"), dest.c_str(), c), nullptr);
    finish(c);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -60);  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_EQ(c.size, 0u);
}

// Free space and destination going in, and whether a temporary file is expected.
struct PlacementCase {
    const char* name;
    friend void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }
    std::uint64_t freeBytes;
    bool destUnderTmp;
    bool expectTemp;
};

class APlacement : public ADownload, public ::testing::WithParamInterface<PlacementCase> {};

// Checks the placement rule at its limit, and the names of the files on the way: the temporary
// file in the download directory, then a part file beside the destination.
TEST_P(APlacement, WritesTheTemporaryFileOnlyWithRoomAndADestinationOutsideTmp) {
    const PlacementCase& p = GetParam();
    std::vector<std::string> askedPaths;
    dlk::testhost::hooks().freeSize = [&](const char* path) {
        askedPaths.emplace_back(path);
        return p.freeBytes;
    };
    recordCopies();
    nginx.put("fw.bin", pattern(4096));
    const std::string dest = p.destUnderTmp ? root / "tmp/fw.bin" : root / "data/fw.bin";
    Completion c;
    const char* id = start(nginx.url("/fw.bin"), dest.c_str(), c);
    ASSERT_NE(id, nullptr);
    const std::string idCopy = id;
    // The space is asked for once, during the start call, and for the temporary directory rather
    // than the destination's.
    ASSERT_EQ(askedPaths.size(), 1u);
    EXPECT_EQ(askedPaths[0], root.tmpDir());
    const std::string tmp = root.dlDir() + "/fw.bin_" + idCopy + ".dl";
    // Looked at before the loop runs: the temporary file exists as soon as the start returns.
    EXPECT_EQ(fileExists(tmp), p.expectTemp);
    finish(c);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(readFile(dest), pattern(4096));
    if (p.expectTemp) {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].first, tmp);
        // The copy goes to the part file, not to the destination, so a copy that breaks off cannot
        // damage an existing file.
        EXPECT_EQ(copies[0].second, dest + "." + idCopy + ".part");
        EXPECT_FALSE(fileExists(tmp));
    } else {
        EXPECT_TRUE(copies.empty());
    }
}

// 104857600 free bytes are just enough and 104857599 are not. In the last case even 1 TiB does not
// lead to a temporary file, because the destination is already under the temporary directory.
INSTANTIATE_TEST_SUITE_P(
    Rule, APlacement,
    ::testing::Values(PlacementCase{"Exactly100MiBFree", 104857600, false, true},
                      PlacementCase{"OneByteShort", 104857599, false, false},
                      PlacementCase{"DestinationUnderTmp", 1ull << 40, true, false}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(ADownload, NamesTheFileAfterTheUrlsLastComponentWhenNoPathIsGiven) {
    nginx.put("fw.bin", "firmware");
    // The query belongs to the name: "/fw.bin?x=1&y=2" is stored as "fw.bin?x=1&y=2".
    for (const std::string last : {"fw.bin", "fw.bin?x=1&y=2"}) {
        Completion c;
        ASSERT_NE(start(nginx.url("/" + last), nullptr, c), nullptr);
        finish(c);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.path, "./" + last);
        // The reported path is relative to the working directory, and the file is found under the
        // test root, so the test relies on the process running there.
        EXPECT_EQ(readFile(root / last), "firmware") << last;
    }
}

TEST_F(ADownload, WritesBesideAnExistingDestinationAndReplacesItOnlyAtTheEnd) {
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
    FaultServer faults;
    const std::string dest = root / "data/old.bin";
    writeFile(dest, "previous content");
    Completion c;
    // The reply is spread over time, so the loop can be stopped while only some of the bytes are
    // on disk.
    const char* id = start(faults.url("/bytes?n=300000&rate=1000000&chunk=30000"), dest.c_str(), c);
    ASSERT_NE(id, nullptr);
    const std::string part = dest + "." + std::string(id) + ".part";
    // While the bytes arrive, they go to the part file and DEST is untouched.
    loop.runUntil([&] { return fileExists(part) && readFile(part).size() >= 30000; });
    EXPECT_EQ(readFile(dest), "previous content");
    // Shows that the check above was made during the download and not after it.
    EXPECT_EQ(c.calls, 0);
    finish(c);
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(readFile(dest) == pattern(300000));
    EXPECT_EQ(listDir(root / "data"), std::vector<std::string>{"old.bin"});
}

// A call that has to be refused at once, together with the number of error lines it logs.
struct RefusalCase {
    const char* name;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
    std::string url;   // "@" is replaced by nginx's base URL
    std::string path;  // "" means NULL; "@" prefix: under the test root
    bool callback;
    int errorLines;
};

class ARefusedDownload : public ADownload, public ::testing::WithParamInterface<RefusalCase> {};

// Decodes the case's shorthand, makes the call and checks that the refusal shows only in the null
// result and the log. Nothing may be left in the download directory or at the destination.
TEST_P(ARefusedDownload, ReturnsNullLeavesNothingAndNeverCallsBack) {
    const RefusalCase& p = GetParam();
    std::string url = p.url;
    if (!url.empty() && url[0] == '@') url = nginx.url(url.substr(1));
    // Two shorthands are needed because null and empty URLs are different inputs: "" in the table
    // becomes a null pointer, "<empty>" an empty string.
    const bool emptyUrl = url == "<empty>";
    if (emptyUrl) url.clear();
    std::string path = p.path;
    if (!path.empty() && path[0] == '@') path = root / path.substr(1);
    const int asked = dlk::testhost::calls("GetPartitionFreeSize");
    Completion c;
    const char* id = InetHttpDlFileAsync(url.empty() && !emptyUrl ? nullptr : url.c_str(),
                                         path.empty() ? nullptr : path.c_str(),
                                         p.callback ? recordCompletion : nullptr, nullptr, &c);
    EXPECT_EQ(id, nullptr);
    // The free space is asked for exactly once even when the call is refused, whatever the reason.
    EXPECT_EQ(dlk::testhost::calls("GetPartitionFreeSize"), asked + 1);
    EXPECT_EQ(logs.count(LOG_Error, ""), p.errorLines);
    EXPECT_TRUE(listDir(root.dlDir()).empty());
    EXPECT_TRUE(listDir(root / "data").empty());
    EXPECT_EQ(c.calls, 0);
}

// A missing URL or callback is refused silently; the other cases log one line. "data/" with 250
// letters is 255 characters before the root is added, so that path is too long. "/d/" with 230
// letters fits, but the temporary name would take 230 + 1 + 36 + 3 = 270. "httpx" shows that the
// scheme is compared whole and not just by its first letters.
INSTANTIATE_TEST_SUITE_P(
    Calls, ARefusedDownload,
    ::testing::Values(
        RefusalCase{"NullUrl", "", "@data/a.bin", true, 0},
        RefusalCase{"EmptyUrl", "<empty>", "@data/a.bin", true, 0},
        RefusalCase{"NoCallback", "@/fw.bin", "@data/a.bin", false, 0},
        RefusalCase{"PathLongerThan255", "@/fw.bin", "@data/" + std::string(250, 'p'), true, 1},
        RefusalCase{"TemporaryNameLongerThan255", "@/fw.bin", "/d/" + std::string(230, 't'), true,
                    1},
        RefusalCase{"MissingDirectory", "@/fw.bin", "@data/missing/a.bin", true, 1},
        RefusalCase{"DefaultNameOfAUrlEndingInSlash", "@/dir/", "", true, 1},
        RefusalCase{"DestinationIsADirectory", "@/fw.bin", "@data", true, 1},
        RefusalCase{"FtpUrl", "ftp://127.0.0.1/fw.bin", "@data/a.bin", true, 1},
        RefusalCase{"FileUrl", "file:///etc/hostname", "@data/a.bin", true, 1},
        RefusalCase{"NoScheme", "127.0.0.1/fw.bin", "@data/a.bin", true, 1},
        RefusalCase{"SchemePrefixOnly", "httpx://127.0.0.1/fw.bin", "@data/a.bin", true, 1}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

// One behaviour of the server and the status the download must report for it.
struct StatusCase {
    const char* name;
    std::string query;  // on the fault server; "closed": a port nobody listens on; "malformed"
    int status;
    std::string content;  // what a success stores
};

// A server behaviour combined with the place of the bytes and the state of the destination.
struct Outcome {
    StatusCase server;
    bool tmp;       // through the temporary file, or the part file directly
    bool existing;  // DEST exists before the download
    friend void PrintTo(const Outcome& o, std::ostream* os) {
        *os << o.server.name << (o.tmp ? " through tmp" : " direct")
            << (o.existing ? " over a file" : "");
    }
};

// Adds the fault server to the fixture for replies that nginx would not give.
class AFaultyServer : public ADownload, public ::testing::WithParamInterface<Outcome> {
protected:
    FaultServer faults;
};

// The main guarantee over all combinations: after a success the destination holds exactly the
// served content, and after a failure it is what it was before, be that the old file or nothing.
TEST_P(AFaultyServer, ReplacesTheDestinationOnlyOnSuccessAndLeavesNoFileBehind) {
    const Outcome& p = GetParam();
    dlk::testhost::hooks().freeSize = [&](const char*) {
        return p.tmp ? std::uint64_t{1} << 34 : std::uint64_t{0};
    };
    recordCopies();
    std::string url = faults.url(p.server.query);
    if (p.server.query == "closed") {
        // The port was free a moment ago, so the connection is refused.
        url = "http://127.0.0.1:" + std::to_string(freePort()) + "/fw.bin";
    } else if (p.server.query == "malformed") {
        // The bracket is never closed. The scheme is valid, so the start accepts the URL and the
        // error arrives through the completion call.
        url = "http://[::1";
    }
    const std::string dest = root / "data/out.bin";
    const std::string before = pattern(777, 3);
    if (p.existing) writeFile(dest, before);
    Completion c;
    ASSERT_NE(start(url, dest.c_str(), c), nullptr);
    finish(c);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, p.server.status);
    if (p.server.status == 0) {
        EXPECT_EQ(c.size, p.server.content.size());
        EXPECT_TRUE(readFile(dest) == p.server.content);
    } else if (p.existing) {
        EXPECT_TRUE(readFile(dest) == before) << "a failed download changed DEST";
    } else {
        EXPECT_FALSE(fileExists(dest)) << "a failed download created DEST";
    }
    // One file when the destination existed or the download succeeded, none otherwise; a stray
    // part file would raise the count.
    EXPECT_EQ(listDir(root / "data").size(), p.existing || p.server.status == 0 ? 1u : 0u);
    EXPECT_TRUE(listDir(root.dlDir()).empty());
    // A failure is logged once under its request id, and a success not at all.
    EXPECT_EQ(logs.count(LOG_Error, "Transfer " + c.id + " failed"), p.server.status != 0 ? 1 : 0);
}

std::vector<Outcome> outcomes() {
    // Failures are negated libcurl codes: 22 for an HTTP error status, 18 for a transfer cut
    // short, 7 for a refused connection, 3 for a malformed URL. A 302 is not followed and counts
    // as a failure, while an empty reply is a success that stores an empty file.
    const StatusCase servers[] = {
        {"Ok", "/bytes?n=70000", 0, pattern(70000)},
        {"ChunkedReply", "/chunked?n=100000&parts=7", 0, pattern(100000)},
        {"OneByteChunks", "/onebyte?text=hello", 0, "hello"},
        {"EmptyReply", "/empty", 0, ""},
        {"Http500", "/status?code=500", -22, ""},
        {"Http404", "/status?code=404", -22, ""},
        {"Http302", "/status?code=302", -22, ""},
        {"DroppedConnection", "/drop?n=5000", -18, ""},
        {"ConnectionRefused", "closed", -7, ""},
        // Ends inside a timer step, before any socket exists: the real
        // libcurl code, not a time-out.
        {"MalformedUrl", "malformed", -3, ""},
    };
    std::vector<Outcome> all;
    // Ten servers, two placements and two destination states give 40 cases.
    for (const StatusCase& server : servers) {
        for (const bool tmp : {true, false}) {
            for (const bool existing : {false, true}) all.push_back({server, tmp, existing});
        }
    }
    return all;
}

// GoogleTest allows only letters, digits and underscores in these names, so they are built without
// the spaces that PrintTo uses, for example "Http404DirectOverAFile".
INSTANTIATE_TEST_SUITE_P(Table, AFaultyServer, ::testing::ValuesIn(outcomes()),
                         [](const auto& tpi) {
                             const Outcome& o = tpi.param;
                             return std::string(o.server.name) + (o.tmp ? "ThroughTmp" : "Direct") +
                                    (o.existing ? "OverAFile" : "");
                         });

TEST_F(ADownload, AcceptsTheSchemeInAnyCase) {
    nginx.put("fw.bin", "firmware");
    const std::string url = nginx.url("/fw.bin");
    Completion c;
    ASSERT_NE(start("HtTp" + url.substr(4), (root / "data/fw.bin").c_str(), c), nullptr);
    finish(c);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(readFile(root / "data/fw.bin"), "firmware");
}

// A chunked reply announces no total length, so no percentage can be worked out. Progress calls
// still come, and each must carry 0, the last one included.
TEST_F(ADownload, ReportsZeroProgressWhileTheSizeIsUnknown) {
    FaultServer faults;
    Completion c;
    ASSERT_NE(start(faults.url("/chunked?n=300000&parts=30"), (root / "data/c.bin").c_str(), c),
              nullptr);
    finish(c);
    EXPECT_EQ(c.status, 0);
    ASSERT_FALSE(c.progress.empty());
    for (int percent : c.progress) EXPECT_EQ(percent, 0);
}

// /dev/full opens normally and fails each write with ENOSPC, so the error comes from the first
// chunk. With no free space reported, the bytes go straight to the device and not to a temporary
// file that would have taken them.
TEST_F(ADownload, FailsWhenAChunkCannotBeWritten) {
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
    nginx.put("fw.bin", pattern(256 * 1024));
    Completion c;
    ASSERT_NE(start(nginx.url("/fw.bin"), "/dev/full", c), nullptr);
    finish(c);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -23);  // CURLE_WRITE_ERROR
    // A chunk that was not written does not count as received.
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(logs.count(LOG_Error, "Write /dev/full Error"), 1);
}

// How the other end of the pipe behaves, and the status that must follow.
struct FifoCase {
    const char* name;
    friend void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }
    bool reader;          // something reads from the pipe when the download starts
    std::size_t readsAt;  // the bytes it reads before it leaves; 0: all of them
    int status;
};

class AFifoDestination : public ADownload, public ::testing::WithParamInterface<FifoCase> {};

// Downloads into a named pipe while a thread plays the reader. The engine has to fail cleanly when
// nobody reads or the reader leaves, and to deliver all the bytes to one that stays.
TEST_P(AFifoDestination, NeverBlocksTheLoopNorEndsTheProcess) {
    const FifoCase& p = GetParam();
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{1} << 34; };
    // 2 MiB is far more than a pipe holds by default, so the writer meets a full pipe and has to
    // wait for the reader without blocking the loop.
    const std::string content = pattern(2 * 1024 * 1024, 1);
    nginx.put("fw.bin", content);
    const std::string fifo = root / "data/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The first read end lets the download's open find a reader; the
    // reading thread's own end (opened once a writer is there) then is the
    // only one left.
    int held = -1;
    std::string got;
    std::atomic<bool> opened{false};
    std::thread reading;
    if (p.reader) {
        // Opening the read end with O_NONBLOCK succeeds without a writer; a blocking open on this
        // thread would wait for a download that has not been started.
        held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        reading = std::thread([&] {
            // Blocks until the download opens the pipe for writing, which is why it runs on its
            // own thread.
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            opened = true;
            char buf[65536];
            for (;;) {
                // Never asks for more than is left of the limit: with 102400 bytes, a full first
                // read of 65536 leaves 36864 for the next. readsAt 0 means no limit.
                const std::size_t want =
                    p.readsAt == 0 ? sizeof buf : std::min(sizeof buf, p.readsAt - got.size());
                const ssize_t n = ::read(fd, buf, want);
                // A read of 0 bytes means that the last writer has closed the pipe.
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                if (p.readsAt != 0 && got.size() >= p.readsAt) break;
            }
            ::close(fd);
        });
    }
    Completion c;
    // Without a reader this call would wait for one, and with the loop
    // thread held, the test would end only at its time-out.
    ASSERT_NE(start(nginx.url("/fw.bin"), fifo.c_str(), c), nullptr);
    if (held >= 0) {
        // The first read end may close only after the thread has its own. Closed sooner, the pipe
        // could be without a reader; kept open, it would hide the thread's leaving from the
        // writer.
        dlk::test::waitUntil("the reader's opening of the pipe", [&] { return opened.load(); });
        ::close(held);
    }
    finish(c);
    // got belongs to the reading thread until this join, so it is compared only afterwards.
    if (reading.joinable()) reading.join();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, p.status);
    if (p.status == 0) {
        EXPECT_TRUE(got == content);
    }
    EXPECT_TRUE(listDir(root.dlDir()).empty());
    // The pipe is still the only entry: it was written in place, not replaced by a regular file.
    EXPECT_EQ(listDir(root / "data"), std::vector<std::string>{"pipe"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Readers, AFifoDestination, ::testing::Values(
    FifoCase{"WithoutReader",       false, 0,          -23},
    FifoCase{"ReaderLeavingEarly",  true,  100 * 1024, -23},  // EPIPE, not SIGPIPE
    FifoCase{"ReaderReadingAll",    true,  0,          0}),
    [](const auto& tpi) { return std::string(tpi.param.name); });
// clang-format on

TEST_F(ADownload, ToAFileThatCannotBeSyncedStillSucceeds) {
    // A character device takes the bytes but refuses fdatasync with EINVAL:
    // nothing is lost, so the download is a success.
    dlk::testhost::hooks().freeSize = [](const char*) { return std::uint64_t{0}; };
    nginx.put("fw.bin", pattern(70000));
    Completion c;
    ASSERT_NE(start(nginx.url("/fw.bin"), "/dev/null", c), nullptr);
    finish(c);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
    // Counts the bytes received; the device itself has no length to compare with.
    EXPECT_EQ(c.size, 70000u);
}

// Follows the kept temporary copies through four steps: a failed copy keeps the data, a newer
// failure for the same destination replaces it, another destination has its own, and a later
// success removes the one that is out of date.
TEST_F(ADownload, KeepsOneCompleteCopyPerDestinationWhenTheCopyFails) {
    bool copyFails = true;
    dlk::testhost::hooks().copyFile = [&](const char* src, const char* dst) {
        if (copyFails) return -1;
        writeFile(dst, readFile(src));
        return 0;
    };
    const std::string dest = root / "data/fw.bin";
    // Serves the content, runs one download of it to dest and returns its status. The size is
    // checked here because it must be the full length even when the copy fails afterwards.
    auto download = [&](const std::string& content) {
        nginx.put("fw.bin", content);
        Completion c;
        EXPECT_NE(start(nginx.url("/fw.bin"), dest.c_str(), c), nullptr);
        finish(c);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.size, content.size());
        return c.status;
    };
    EXPECT_LT(download(pattern(70000)), 0);
    const std::vector<std::string> kept = listDir(root.dlDir());
    ASSERT_EQ(kept.size(), 1u);
    const std::string keptPath = root.dlDir() + "/" + kept[0];
    // rfind with position 0 is a prefix test: the kept name begins with the destination's file
    // name.
    EXPECT_EQ(kept[0].rfind("fw.bin_", 0), 0u) << kept[0];
    EXPECT_TRUE(readFile(keptPath) == pattern(70000));
    EXPECT_FALSE(fileExists(dest));
    EXPECT_TRUE(listDir(root / "data").empty()) << "a part file was left behind";
    EXPECT_EQ(logs.count(LOG_Error, "the received data stays in " + keptPath), 1);

    // A newer complete copy of the same destination replaces the older one.
    EXPECT_LT(download(pattern(80000, 3)), 0);
    // The same listing as before although the request was a new one: the kept name stays the same
    // for a destination, which is what limits it to one copy.
    EXPECT_EQ(listDir(root.dlDir()), kept);
    EXPECT_TRUE(readFile(keptPath) == pattern(80000, 3));
    EXPECT_EQ(logs.count(LOG_Warn, "Replaced the older kept copy " + keptPath), 1);

    // Another destination with the same name keeps its own.
    ASSERT_EQ(::mkdir((root / "data/other").c_str(), 0755), 0);
    nginx.put("fw.bin", "x");
    Completion other;
    ASSERT_NE(start(nginx.url("/fw.bin"), (root / "data/other/fw.bin").c_str(), other), nullptr);
    finish(other);
    EXPECT_LT(other.status, 0);
    // Both destinations end in "fw.bin", yet there are two kept files, so the name depends on more
    // than the last component.
    EXPECT_EQ(listDir(root.dlDir()).size(), 2u);

    // Once the destination is downloaded, its kept copy is out of date.
    copyFails = false;
    EXPECT_EQ(download(pattern(1000)), 0);
    EXPECT_TRUE(readFile(dest) == pattern(1000));
    const std::vector<std::string> left = listDir(root.dlDir());
    ASSERT_EQ(left.size(), 1u);
    // The copy that remains is the other destination's; the success removed only its own.
    EXPECT_NE(left[0], kept[0]);
    EXPECT_EQ(logs.count(LOG_Warn, "Removed the kept copy " + keptPath), 1);
}

// Both downloads are started before the loop runs, so the second gets its number while the first
// is unfinished. The lines are looked for right after the calls, which shows that they are logged
// by the start.
TEST_F(ADownload, CountsDownloadsFromZeroInItsLog) {
    nginx.put("fw.bin", "x");
    Completion first, second;
    const std::string a = start(nginx.url("/fw.bin"), (root / "data/a").c_str(), first);
    const std::string b = start(nginx.url("/fw.bin"), (root / "data/b").c_str(), second);
    EXPECT_EQ(logs.count(LOG_Debug, "Download(0): " + a), 1);
    EXPECT_EQ(logs.count(LOG_Debug, "Download(1): " + b), 1);
    finish(first);
    finish(second);
}

TEST_F(ADownload, KeepsPasswordsOfUrlsOutOfTheLog) {
    nginx.put("fw.bin", "x");
    Completion c;
    const std::string url = nginx.url("/fw.bin");
    const std::string withUser = "http://user:hunter2@" + url.substr(7);
    ASSERT_NE(start(withUser, (root / "data/a").c_str(), c), nullptr);
    finish(c);
    EXPECT_EQ(c.status, 0);
    // The module gets its URL back unchanged; only the log has the password masked.
    EXPECT_EQ(c.url, withUser);
    EXPECT_EQ(logs.count("hunter2"), 0);
    // The masked form must appear once, which shows that the URL was logged and not simply left
    // out.
    EXPECT_EQ(logs.count("user:***@"), 1);
}

}  // namespace
}  // namespace dlk::net::test
