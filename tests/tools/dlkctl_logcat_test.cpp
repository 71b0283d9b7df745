// dlkctl logcat: a UDP log collector fed by the test's own datagrams; its
// filters, its file and JSON output, and the forwarding to syslog with
// Debian's rsyslog as the receiving collector.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/dlkctl_fixtures.h"

namespace dlk::test {
namespace {

// Runs the real logcat on loopback, feeds it hand-built datagrams and compares its records,
// warnings and closing summary with what was sent. datagram() builds the wire form, and a Sender
// or a local socket delivers it to the base port plus a module id, which is how logcat learns the
// module. Tests pass port 0 and read the chosen base port from stderr, so nothing may be sent
// before the listening line appears. Where --count is given, logcat ends by itself and the test
// then reads its complete output. The syslog test adds an rsyslogd at the far end and checks what
// arrives there.
std::string datagram(std::uint16_t seq, std::uint32_t pid, std::uint32_t level,
                     const std::string& text) {
    std::string d;
    // The header is 18 bytes, high byte first: two for the sequence number, then four words of
    // four bytes. The text follows without a length or a terminator.
    d += static_cast<char>(seq >> 8);
    d += static_cast<char>(seq);
    // The words are pid, seconds, microseconds and level. The time is fixed so that tests can
    // expect it exactly: the micros field and the syslog stamp are compared with these same
    // numbers. A pid of 812 goes out as 00 00 03 2C.
    for (std::uint32_t v : {pid, 1797807678u, 123456u, level}) {
        for (int shift = 24; shift >= 0; shift -= 8) d += static_cast<char>(v >> shift);
    }
    return d + text;
}

TEST(DlkctlLogcat, NamesTheModuleFromThePortAndWarnsAboutGaps) {
    Dir dir;
    // Port 0 lets logcat pick a free range, so parallel runs do not collide. The count of 3 covers
    // records only; the malformed datagram below does not use it up.
    Child cat({kDlkctl, "--json", "logcat", "--port", "0", "--modules", "5", "--count", "3"},
              dir.path, "logcat");
    ASSERT_TRUE(cat.waitFor("listening on 127.0.0.1 ports ")) << cat.err();
    std::string e = cat.err();
    // Skips the six characters of "ports "; atoi then stops at the first character that is not a
    // digit, which leaves the first port of the range.
    int base = std::atoi(e.c_str() + e.find("ports ") + 6);
    ASSERT_GT(base, 0);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    auto sendTo = [&](int port, const std::string& d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    // Port base + 4 makes this module 4, player. It is the first datagram from this sender, so
    // starting at 7 counts as no loss.
    sendTo(base + 4, datagram(7, 812, 0x2, "[x.cpp] - f(1):boom\n"));
    // Five bytes cannot hold the 18-byte header. It has no sequence number to read, so it must
    // show up as malformed and leave the loss count alone.
    sendTo(base + 4, std::string("short"));
    // After 7 comes 11, so 8, 9 and 10 are missing: the three lost datagrams expected below.
    sendTo(base + 4, datagram(11, 812, 0x80, "late"));
    sendTo(base, datagram(0, 900, 0x10, "controller up\n"));
    ASSERT_EQ(cat.wait(), 0) << cat.err();
    close(s);

    // Datagrams to different ports may be read in either order.
    std::map<std::string, std::string> byText;
    for (const std::string& l : lines(cat.out())) {
        Json j(l);
        // Keyed by text to be independent of the order. Logcat drops the final newline, so the
        // keys below have none.
        byText[j["text"]->valuestring] = l;
    }
    ASSERT_EQ(byText.size(), 3u) << cat.out();
    Json first(byText["[x.cpp] - f(1):boom"]);
    EXPECT_STREQ(first["module"]->valuestring, "player");
    EXPECT_EQ(first["moduleId"]->valuedouble, 4);
    EXPECT_EQ(first["pid"]->valuedouble, 812);
    EXPECT_EQ(first["seq"]->valuedouble, 7);
    EXPECT_STREQ(first["letter"]->valuestring, "E");
    EXPECT_EQ(first["micros"]->valuedouble, 123456);
    // The temporary Json lives until the comparison has finished, so its valuestring is still
    // valid there.
    EXPECT_STREQ(Json(byText["late"])["letter"]->valuestring, "V");
    Json ctl(byText["controller up"]);
    EXPECT_STREQ(ctl["module"]->valuestring, "controller");
    EXPECT_STREQ(ctl["letter"]->valuestring, "I");
    std::string err = cat.err();
    EXPECT_NE(err.find("5-byte datagram on port " + std::to_string(base + 4)), std::string::npos)
        << err;
    EXPECT_NE(err.find("3 datagrams lost from player(4) pid 812 before sequence 11"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("3 records, 3 lost, 1 malformed"), std::string::npos) << err;
}

TEST(DlkctlLogcat, EndsCleanlyOnCtrlC) {
    Dir dir;
    Child cat({kDlkctl, "logcat", "--port", "0", "--modules", "2"}, dir.path, "logcat");
    // The signal must find a collector that is already listening, or the test would say nothing
    // about how it shuts down.
    ASSERT_TRUE(cat.waitFor("listening on")) << cat.err();
    EXPECT_EQ(cat.stop(SIGINT), 0);
    EXPECT_NE(cat.err().find("0 records, 0 lost, 0 malformed"), std::string::npos) << cat.err();
}

// A UDP socket of the test that sends to loopback ports.
class Sender {
public:
    // The socket is not bound: the kernel gives it a source port at the first send and it keeps
    // that port, so logcat sees one steady sender.
    Sender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Sender() { close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void to(int port, const std::string& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_;
};

// The first port of the range a logcat --port 0 run chose.
int basePort(Child& cat) {
    // The -1 makes the caller's ASSERT_GT(base, 0) fail, which prints logcat's stderr.
    if (!cat.waitFor("listening on 127.0.0.1 ports ")) return -1;
    std::string e = cat.err();
    return std::atoi(e.c_str() + e.find("ports ") + 6);
}

TEST(DlkctlLogcat, ShowsOnlyWhatMatchesModuleLevelAndPattern) {
    Dir dir;
    // The three filters must all agree. Modules may be given by name or id and levels in either
    // case; Error,warn makes the mask 0x2 | 0x4 = 0x6. The count applies to records shown, so
    // logcat ends at the third match and not at the third datagram.
    Child cat({kDlkctl, "--json", "logcat", "--port", "0", "--modules", "6", "--module", "player,0",
               "--level", "Error,warn", "--grep", "disk|^boot", "--count", "3"},
              dir.path, "logcat");
    int base = basePort(cat);
    ASSERT_GT(base, 0) << cat.err();
    struct Case {
        int module;
        std::uint32_t level;
        const char* text;
        bool shown;
    };
    // clang-format off
    const Case cases[] = {
        {4, 0x002, "disk full\n",          true},   // player, Error, matches
        {4, 0x008, "disk full (debug)\n",  false},  // Debug is not asked for
        {1, 0x002, "disk full on alarm\n", false},  // alarm is not asked for
        {4, 0x004, "no match here\n",      false},  // the pattern does not match
        {0, 0x003, "boot failed\n",        true},   // Fatal|Error shares a bit with the mask
        {0, 0x080, "boot as Devp\n",       false},  // Devp does not
        {4, 0x204, "the disk is slow\n",   true},   // Warn|Unknown shares Warn
    };
    // clang-format on
    Sender send;
    // Filtered datagrams use up numbers too: player sends 0 to 3 but only 0 and 3 are shown. If
    // logcat looked for gaps after filtering, it would report 1 and 2 as lost.
    std::map<int, std::uint16_t> seq;  // a sender's numbers run per port
    for (const Case& c : cases) {
        send.to(base + c.module, datagram(seq[c.module]++, 900, c.level, c.text));
    }
    ASSERT_EQ(cat.wait(), 0) << cat.err();
    std::set<std::string> got;
    for (const std::string& l : lines(cat.out())) got.insert(Json(l)["text"]->valuestring);
    std::set<std::string> want;
    for (const Case& c : cases) {
        std::string t = c.text;
        // Every text in the table ends in a newline, which logcat removes.
        if (c.shown) want.insert(t.substr(0, t.size() - 1));
    }
    EXPECT_EQ(got, want) << cat.out();
    // The filtered records are no losses.
    EXPECT_NE(cat.err().find("3 records, 0 lost, 0 malformed, "), std::string::npos) << cat.err();
}

TEST(DlkctlLogcat, RefusesFiltersItCannotApply) {
    Dir dir;
    // clang-format off
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--level", "Loud"},        "unknown level 'Loud'"},
        {{"--level", "0"},           "lets no record through"},
        {{"--module", "plaer"},      "did you mean 'player'"},
        {{"--grep", "(unclosed"},    "is not an extended regular expression"},
        {{"--syslog", "localhost"},  "is not HOST:PORT"},
        {{"--syslog", "[::1]514"},   "is not [ADDRESS]:PORT"},
        {{"--syslog", "127.0.0.1:0"}, "is not 1..65535"},
        {{"--facility", "local9"},   "facility 'local9' is not one of"},
    };
    // clang-format on
    for (const auto& [args, reason] : cases) {
        // No --count is passed, so a filter accepted by mistake would leave logcat listening
        // instead of returning. The refusal has to come while the command line is read, hence
        // status 2. A level of 0 is a proper number but an empty mask, so it is refused as well.
        std::vector<std::string> argv{kDlkctl, "logcat"};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv, dir.path);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
}

TEST(DlkctlLogcat, AppendsWholeRecordsToAFile) {
    Dir dir;
    std::string file = dir.path + "/device.log";
    {
        // A line that is already there shows whether logcat appends or truncates.
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("kept from before\n", f);
        std::fclose(f);
    }
    Child cat(
        {kDlkctl, "logcat", "--port", "0", "--modules", "5", "--output", file, "--count", "2"},
        dir.path, "logcat");
    int base = basePort(cat);
    ASSERT_GT(base, 0) << cat.err();
    Sender send;
    // The text carries a raw escape sequence that would clear a terminal. It must reach the file
    // as the visible characters \x1b, with the byte itself gone.
    send.to(base + 4, datagram(1, 812, 0x4, "[a.cpp] - f(9):volume \x1b[2J high\n"));
    // A newline inside a record is kept, so this record takes two lines. With the old line and the
    // first record that makes the four lines expected below.
    send.to(base + 4, datagram(2, 812, 0x10, "two\nlines\n"));
    ASSERT_EQ(cat.wait(), 0) << cat.err();
    // With --output the records go to the file alone.
    EXPECT_EQ(cat.out(), "");
    std::vector<std::string> got = lines(readFile(file));
    ASSERT_EQ(got.size(), 4u) << readFile(file);
    EXPECT_EQ(got[0], "kept from before");
    // No colour in a file; control characters escaped as on a terminal.
    EXPECT_NE(got[1].find("  player(4) "), std::string::npos) << got[1];
    EXPECT_NE(got[1].find(" 812  W  [a.cpp] - f(9):volume \\x1b[2J high"), std::string::npos)
        << got[1];
    EXPECT_EQ(got[1].find('\033'), std::string::npos);
    EXPECT_NE(got[2].find("  I  two"), std::string::npos) << got[2];
    EXPECT_EQ(got[3], "lines");

    // --json writes JSON lines instead, one per record.
    std::string json = dir.path + "/device.jsonl";
    // One module means one port, so the base port itself is module 0, controller.
    Child jcat({kDlkctl, "--json", "logcat", "--port", "0", "--modules", "1", "--output", json,
                "--count", "1"},
               dir.path, "jcat");
    int jbase = basePort(jcat);
    ASSERT_GT(jbase, 0) << jcat.err();
    // JSON escapes the inner newline, so the record stays on one line; only the final newline is
    // dropped from the text.
    send.to(jbase, datagram(5, 77, 0x2, "two\nlines\n"));
    ASSERT_EQ(jcat.wait(), 0) << jcat.err();
    std::vector<std::string> jl = lines(readFile(json));
    ASSERT_EQ(jl.size(), 1u) << readFile(json);
    Json j(jl[0]);
    EXPECT_STREQ(j["text"]->valuestring, "two\nlines");
    EXPECT_STREQ(j["module"]->valuestring, "controller");
    EXPECT_STREQ(j["from"]->valuestring, "127.0.0.1");
}

TEST(DlkctlLogcat, NamesTheRealCauseWhenItCannotListen) {
    Dir dir;
    // A port of the test's own is in use.
    int held = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel chooses a free one and getsockname
    // tells which. The socket stays open until logcat has run, which is what keeps the port taken.
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    Result r = run({kDlkctl, "logcat", "--port", port, "--modules", "1"}, dir.path);
    close(held);
    EXPECT_EQ(r.status, 1);
    // Comparing the whole of stderr also proves that the cause is given once and nothing else is
    // printed.
    EXPECT_EQ(r.err,
              "dlkctl: cannot listen on 127.0.0.1 UDP port " + port + ": Address already in use\n");
    // The command line is well formed and the system refuses the file, so the status is 1 and not
    // 2.
    Result file = run({kDlkctl, "logcat", "--output", dir.path + "/no/such/dir/x.log"}, dir.path);
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "dlkctl: cannot open " + dir.path +
                            "/no/such/dir/x.log for appending: No such file or directory\n");
}

// Debian's rsyslog on a loopback port, with a configuration of the test's
// own: UDP input on 127.0.0.1, every message written to a file with the
// fields the test checks. Stopped by its pid.
class Rsyslog {
public:
    explicit Rsyslog(const std::string& dir) : out_(dir + "/syslog.out") {
        port_ = freeUdpPort();
        std::string work = dir + "/rsyslog-work";
        // rsyslogd is pointed at this directory for its work files, so it is made before the
        // daemon starts.
        mkdir(work.c_str(), 0700);
        std::string conf = dir + "/rsyslog.conf";
        std::FILE* f = std::fopen(conf.c_str(), "w");
        // fprintf turns each %% into the single % that rsyslog puts around a property name. The
        // bars separate the fields, and both the readiness check and the expected lines rely on
        // them.
        std::fprintf(f,
                     "global(workDirectory=\"%s\")\n"
                     "module(load=\"imudp\")\n"
                     "input(type=\"imudp\" address=\"127.0.0.1\" port=\"%d\")\n"
                     "template(name=\"fields\" type=\"string\" string=\"%%hostname%%|%%app-name%%|"
                     "%%procid%%|%%msgid%%|%%syslogfacility-text%%|%%syslogseverity-text%%|"
                     "%%timestamp:::date-rfc3339%%|%%msg%%\\n\")\n"
                     "*.* action(type=\"omfile\" file=\"%s\" template=\"fields\")\n",
                     work.c_str(), port_, out_.c_str());
        std::fclose(f);
        // With -n the daemon stays in the foreground, so the child started here is the daemon
        // itself and receives the SIGTERM of the destructor. The pid file in the test's directory
        // keeps it apart from an rsyslogd of the system.
        daemon_ =
            std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f", conf,
                                                             "-i", dir + "/rsyslog.pid"},
                                    dir, "rsyslogd");
        // Ready once a message of the test's own comes out.
        Sender probe;
        // A datagram sent before the daemon has opened its port is lost without notice, so the
        // probe is sent again on each turn. 300 turns of 100 ms allow about 30 seconds; ready()
        // tells the caller how it ended.
        for (int i = 0; i < 300 && readFile(out_).find("|ready|") == std::string::npos; ++i) {
            // Priority 14 is facility 1 (user) times 8 plus severity 6 (info). The application
            // name is "ready", which the template writes between two bars.
            probe.to(port_, "<14>1 - - ready - - -");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Rsyslog() { daemon_->stop(SIGTERM); }
    Rsyslog(const Rsyslog&) = delete;
    Rsyslog& operator=(const Rsyslog&) = delete;
    int port() const { return port_; }
    bool ready() const { return readFile(out_).find("|ready|") != std::string::npos; }
    // The lines written so far, without the readiness probes.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // The full name is needed because the member lines() hides the free function. Several
        // probes may have been written, some of them late, so they are filtered at every read.
        for (const std::string& l : dlk::test::lines(readFile(out_))) {
            if (l.find("|ready|") == std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    // Binds to port 0, reads the kernel's choice and releases it again, because rsyslogd has to
    // bind that port itself.
    static int freeUdpPort() {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }
    std::string out_;
    int port_ = 0;
    std::unique_ptr<Child> daemon_;
};

// Writes the RFC 3339 form in UTC with six digits of fraction, so 5 microseconds become .000005Z.
// gmtime_r keeps the machine's time zone out of it; tm_year counts from 1900 and tm_mon from 0.
std::string utcStamp(std::uint32_t seconds, std::uint32_t micros) {
    std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return buf;
}

TEST(DlkctlLogcatSyslog, ForwardsEachRecordToRsyslog) {
    Dir dir;
    Rsyslog rsyslog(dir.path);
    ASSERT_TRUE(rsyslog.ready()) << "rsyslogd did not come up";
    // All 24 ports are needed because one case uses module 23. The mask 0x3ff has the ten level
    // bits, so no case is filtered and the count of 4 is reached.
    Child cat({kDlkctl, "logcat", "--port", "0", "--modules", "24", "--syslog",
               "127.0.0.1:" + std::to_string(rsyslog.port()), "--level", "0x3ff", "--count", "4"},
              dir.path, "logcat");
    int base = basePort(cat);
    ASSERT_GT(base, 0) << cat.err();
    EXPECT_NE(cat.err().find("forwarding to syslog 127.0.0.1:" + std::to_string(rsyslog.port())),
              std::string::npos);
    struct Case {
        int module;
        std::uint32_t pid, level;
        std::string text;
        // Host, module, pid, level name, facility and severity. A single level bit gives its name
        // as the message id; 0x005 combines Fatal and Warn, so the id is "-" and the severity
        // follows the graver of the two, crit.
        std::string line;  // as the rsyslog template writes it, without the time stamp
    };
    // clang-format off
    const std::vector<Case> cases = {
        {4,  812,  0x002, "[x.cpp] - f(1):disk full\n", "127.0.0.1|player|812|Error|user|err|"},
        {0,  900,  0x010, "controller up\n",            "127.0.0.1|controller|900|Info|user|info|"},
        {23, 77,   0x080, "devp line",                  "127.0.0.1|wifiDemo|77|Devp|user|debug|"},
        {1,  5,    0x005, "fatal and warn",             "127.0.0.1|alarm|5|-|user|crit|"},
    };
    // clang-format on
    Sender send;
    // Each case has a port of its own, so the same sequence number 1 is a first datagram every
    // time and no gap arises.
    for (const Case& c : cases) send.to(base + c.module, datagram(1, c.pid, c.level, c.text));
    ASSERT_EQ(cat.wait(), 0) << cat.err();
    EXPECT_EQ(cat.out(), "");
    std::vector<std::string> got;
    // rsyslogd writes in its own time, possibly after logcat has ended, so the file is read again
    // for up to about 3 seconds.
    for (int i = 0; i < 300 && (got = rsyslog.lines()).size() < cases.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), cases.size());
    // The datagram's own time stamp, not the time of forwarding.
    std::string stamp = utcStamp(1797807678u, 123456u);
    // Sets, because records from different ports may be forwarded in either order.
    std::set<std::string> want, have(got.begin(), got.end());
    for (const Case& c : cases) {
        std::string text = c.text;
        // Two of the texts end in a newline and two do not; the forwarded message has none either
        // way.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        want.insert(c.line + stamp + "|" + text);
    }
    EXPECT_EQ(have, want);
}

}  // namespace
}  // namespace dlk::test
