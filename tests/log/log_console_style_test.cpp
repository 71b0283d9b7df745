// What the console lines look like, by what the console is and what the
// configuration says: the level colours on a terminal (a pty here), plain
// lines in files and pipes, "always" and "never" outright, NO_COLOR under
// "auto", and for the systemd journal (JOURNAL_STREAM names the console's
// device and inode; a unix stream socket here, as the journal gives) every
// line with its syslog priority and no colours. Each case runs the log
// service in a forked child and reads its console from the other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dlk_log.h"
#include "tests/log/log_test_util.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::readFile;
using dlk::log::test::TempCwd;

enum class Console { kTerminal, kFile, kPipe, kJournal, kTerminalJournalElsewhere };
enum class Look { kColour, kPlain, kJournal };

struct StyleCase {
    const char* name;
    Console console;
    const char* colour;  // Global.Log.Color; null: not set
    bool noColor;        // NO_COLOR=1 in the environment
    Look look;
};

void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

const std::string kRed = "\x1b[31;48m\x1b[1m";
const std::string kYellow = "\x1b[33;48m\x1b[1m";
const std::string kGreen = "\x1b[32;48m\x1b[1m";
const std::string kReset = "\x1b[0m";
const std::string kEnd = "the end\n";

// The records every child logs, untagged so the bytes are fixed.
void logRecords() {
    DLK_LOG_UNTAG(LOG_Warn, "warn line\n");
    DLK_LOG_UNTAG(LOG_Error, "error without newline");
    DLK_LOG_UNTAG(LOG_Debug, ", debug ends it\n");
    DLK_LOG_UNTAG(LOG_Info, "two\nlines\n");
    DLK_LOG_UNTAG(LOG_Devp, "devp\n");
    DLK_LOG_UNTAG(LOG_Fatal, "fatal\n");
    DLK_LOG_UNTAG(LOG_Step, "%s", kEnd.c_str());
}

std::string expected(Look look) {
    switch (look) {
        case Look::kColour:  // the level colours, exactly as they always were
            return kYellow + "warn line" + kReset + "\n" + kRed + "error without newline" + kReset +
                   std::string(1, '\0') + ", debug ends it\n" + "two\nlines\n" + kGreen + "devp" +
                   kReset + "\n" + kRed + "fatal" + kReset + "\n" + kEnd;
        case Look::kPlain:
            return "warn line\nerror without newline, debug ends it\ntwo\nlines\ndevp\nfatal\n" +
                   kEnd;
        case Look::kJournal:
            return "<4>warn line\n<3>error without newline, debug ends it\n<6>two\n<6>lines\n"
                   "<7>devp\n<2>fatal\n<6>" +
                   kEnd;
    }
    return {};
}

std::string streamName(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The child: fd 1 is the console; the environment and the configuration of
// the case; the log service; the records; exit (which drains).
[[noreturn]] void child(const StyleCase& c, int console) {
    dup2(console, STDOUT_FILENO);
    close(console);
    unsetenv("JOURNAL_STREAM");
    if (c.console == Console::kJournal) setenv("JOURNAL_STREAM", streamName(1).c_str(), 1);
    if (c.console == Console::kTerminalJournalElsewhere) {
        int other[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, other) != 0) _exit(90);
        setenv("JOURNAL_STREAM", streamName(other[0]).c_str(), 1);
    }
    if (c.noColor) {
        setenv("NO_COLOR", "1", 1);
    } else {
        unsetenv("NO_COLOR");
    }
    dlk::testhost::reset();
    if (c.colour != nullptr) dlk::testhost::setString("Global.Log.Color", c.colour);
    DLK_InitLOG("tag", 0, 1);
    DLK_EnableLogLevel(LOG_All, 1);
    DLK_RunLogService();
    logRecords();
    std::exit(0);
}

// Reads fd until the text ends with the last record's line or the stream
// ends (the test's TIMEOUT bounds the wait).
std::string readUntilEnd(int fd) {
    std::string text;
    char buf[4096];
    while (text.size() < kEnd.size() ||
           text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

struct Seen {
    std::string console;
    std::string file;
};

Seen run(const StyleCase& c, const TempCwd& dir) {
    int ours = -1;    // the end the test reads
    int theirs = -1;  // the child's console
    const std::string path = dir.path() + "/console";
    switch (c.console) {
        case Console::kTerminal:
        case Console::kTerminalJournalElsewhere: {
            if (openpty(&ours, &theirs, nullptr, nullptr, nullptr) != 0) return {};
            // Raw: the bytes arrive as written (no "\r\n" for "\n").
            termios raw{};
            tcgetattr(theirs, &raw);
            cfmakeraw(&raw);
            tcsetattr(theirs, TCSANOW, &raw);
            break;
        }
        case Console::kFile:
            theirs = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Console::kPipe: {
            int p[2];
            if (pipe(p) != 0) return {};
            ours = p[0];
            theirs = p[1];
            break;
        }
        case Console::kJournal: {
            int s[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return {};
            ours = s[0];
            theirs = s[1];
            break;
        }
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (ours >= 0) close(ours);
        child(c, theirs);
    }
    // A terminal's other side stays open here, so its end never reads as
    // a hang-up before every byte was read.
    const bool terminal =
        c.console == Console::kTerminal || c.console == Console::kTerminalJournalElsewhere;
    if (!terminal) close(theirs);
    Seen seen;
    if (ours >= 0) seen.console = readUntilEnd(ours);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (terminal) close(theirs);
    if (ours >= 0) close(ours);
    if (c.console == Console::kFile) seen.console = readFile(path);
    seen.file = readFile(dir.path() + "/" + dlk::log::test::exeBaseName() + "_" +
                         std::to_string(pid) + ".log");
    return seen;
}

class TheConsoleStyle : public ::testing::TestWithParam<StyleCase> {};

TEST_P(TheConsoleStyle, FollowsTheConsoleAndTheConfiguration) {
    TempCwd dir;
    Seen seen = run(GetParam(), dir);
    EXPECT_EQ(seen.console, expected(GetParam().look));
    // The file is plain whatever the console is.
    EXPECT_NE(seen.file.find("warn line\nerror without newline, debug ends it\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TheConsoleStyle,
    ::testing::Values(
        StyleCase{"TerminalByDefault", Console::kTerminal, nullptr, false, Look::kColour},
        StyleCase{"TerminalUnderAuto", Console::kTerminal, "auto", false, Look::kColour},
        StyleCase{"TerminalWithNoColor", Console::kTerminal, "auto", true, Look::kPlain},
        StyleCase{"TerminalUnderNever", Console::kTerminal, "never", false, Look::kPlain},
        StyleCase{"FileByDefault", Console::kFile, nullptr, false, Look::kPlain},
        StyleCase{"PipeByDefault", Console::kPipe, nullptr, false, Look::kPlain},
        StyleCase{"FileUnderAlways", Console::kFile, "always", false, Look::kColour},
        StyleCase{"PipeUnderAlwaysWithNoColor", Console::kPipe, "Always", true, Look::kColour},
        StyleCase{"JournalByDefault", Console::kJournal, nullptr, false, Look::kJournal},
        StyleCase{"JournalUnderAlways", Console::kJournal, "always", false, Look::kJournal},
        StyleCase{"TerminalWhileTheJournalIsAnotherFile", Console::kTerminalJournalElsewhere,
                  nullptr, false, Look::kColour}),
    [](const ::testing::TestParamInfo<StyleCase>& c) { return std::string(c.param.name); });

// A value that is none of the three is told once and taken as "auto".
TEST(TheConsoleStyleSetting, ThatIsUnknownIsToldAndTakenAsAuto) {
    TempCwd dir;
    Seen seen = run({"Unknown", Console::kTerminal, "sometimes", false, Look::kColour}, dir);
    const std::string colour = expected(Look::kColour);
    ASSERT_GE(seen.console.size(), colour.size());
    EXPECT_EQ(seen.console.substr(seen.console.size() - colour.size()), colour);
    EXPECT_NE(seen.file.find("] [E] [log_config.cpp] - readColourMode("), std::string::npos);
    EXPECT_NE(seen.file.find("):Global.Log.Color Invalid: sometimes, auto Used\n"),
              std::string::npos);
}

}  // namespace
