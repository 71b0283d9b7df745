// Download throughput on loopback, ours and the baselines in one run.
//
// nginx serves a sparse 1 GiB file and a 10 MiB file from a mkdtemp
// directory; every downloaded file is deleted right after its iteration, so
// the disk holds at most one 1 GiB result at a time. DLK_ROOT points at the
// same directory and destinations lie under its "tmp/", so no temporary
// copy is involved: the figures are those of the transfer and the writes.
// The destination benchmark alone writes outside the temporary directory,
// through a temporary file on a tmpfs (see there).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Framework/Network/net_testing.h"
#ifdef DLK_NET_BENCH_MODULE
#include "libuvEngine/bus_fixture.h"
#include "libuvEngine/module_process.h"
#endif
#include "common/descriptor_table.h"
#include "common/uv_handle.h"
#include "dlk_inet.h"

// Measures HTTP download speed from a local nginx through the curl tool, the engine behind
// InetHttpDlFileAsync, a small libcurl multi loop on libuv and, when built in, a bus module in
// child processes. main() creates one Server, publishes it in g_server and runs the benchmarks,
// which take their URLs and output paths from it. RatioReporter stores each run's speed in g_mbps
// and the module runs leave their extra figures in g_figures. After the engine loop is closed and
// the Server destroyed, main() reads both maps back by name and prints the ratios.
extern char** environ;

namespace {

constexpr std::int64_t kBig = 1LL << 30;           // 1 GiB
constexpr std::int64_t kTen = 10LL * 1024 * 1024;  // 10 MiB
// 100 files of 10,485,760 bytes make 1,048,576,000 bytes per iteration, close to the 1,073,741,824
// of the single-file runs, so both kinds of run move a similar amount of data.
constexpr int kConcurrent = 100;

// Keyed by the full name the benchmark library gives a run, options included, such as
// "BM_DlkSingle1GiB/iterations:3/real_time"; this is why find() matches by prefix. Values are in
// units of 1,000,000 bytes per second, not MiB.
std::map<std::string, double> g_mbps;
// Figures of the module runs: name -> counter -> value.
std::map<std::string, std::map<std::string, double>> g_figures;

// Binds to port 0 on loopback so that the kernel picks an unused port, reads the number back with
// getsockname() and closes the socket, which lets nginx bind the same port afterwards.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Starts a program without waiting for it; the caller has to reap the pid with waitExit().
// posix_spawn() does not search PATH, so argv[0] must be a full path. The pointer array borrows
// the strings of argv, which outlive the call, and must end with a null pointer. A failed start
// aborts the whole benchmark.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) std::abort();
    return pid;
}

// Blocks until the child ends. A child killed by a signal has no exit code and gives -1, so
// callers that compare with 0 treat it as a failure too.
int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nginx and the files it serves, for the whole run.
struct Server {
    std::string dir;
    int port = 0;
    pid_t pid = -1;

    Server() {
        char pattern[] = "/tmp/dlk-netbench-XXXXXX";
        dir = mkdtemp(pattern);
        ::mkdir((dir + "/www").c_str(), 0755);
        ::mkdir((dir + "/tmp").c_str(), 0755);
        // A sparse 1 GiB file: served from the page cache, no disk used.
        if (::truncate((dir + "/www/big.bin").c_str(), 0) != 0) {
            int fd = ::open((dir + "/www/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
            ::close(fd);
        }
        if (::truncate((dir + "/www/big.bin").c_str(), kBig) != 0) std::abort();
        std::ofstream(dir + "/www/empty.bin").flush();
        {
            std::string ten(static_cast<std::size_t>(kTen), '\0');
            for (std::size_t i = 0; i < ten.size(); ++i) ten[i] = static_cast<char>(i * 31);
            std::ofstream(dir + "/www/ten.bin", std::ios::binary) << ten;
        }
        port = freePort();
        std::ofstream(dir + "/nginx.conf")
            << "daemon off; master_process off; worker_processes 1;\n"
            << "pid " << dir << "/nginx.pid; error_log " << dir << "/error.log warn;\n"
            << "events { worker_connections 1024; }\n"
            << "http { access_log off; sendfile on; tcp_nopush on;\n"
            << "  client_body_temp_path " << dir << "/cb; proxy_temp_path " << dir << "/px;\n"
            << "  fastcgi_temp_path " << dir << "/fc; uwsgi_temp_path " << dir << "/uw;\n"
            << "  scgi_temp_path " << dir << "/sc;\n"
            << "  server { listen 127.0.0.1:" << port << "; root " << dir << "/www; } }\n";
        pid = spawn(
            {"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
        for (;;) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::close(fd);
            if (rc == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        setenv("DLK_ROOT", dir.c_str(), 1);
    }
    ~Server() {
        ::kill(pid, SIGTERM);
        waitExit(pid);
        nftw(
            dir.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string url(const char* name) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
    std::string out(const std::string& name) const { return dir + "/tmp/" + name; }
};

// Points at the Server on main()'s stack and is valid only while the benchmarks run.
Server* g_server = nullptr;

void record(benchmark::State& state, const std::string& name, std::int64_t bytesPerIteration) {
    // The total over all iterations; the library divides it by the measured time and publishes the
    // bytes_per_second counter that RatioReporter reads.
    state.SetBytesProcessed(state.iterations() * bytesPerIteration);
    (void)name;
}

// ---- curl -o ---------------------------------------------------------------

void BM_CurlToolSingle1GiB(benchmark::State& state) {
    const std::string out = g_server->out("curl.bin");
    for (auto _ : state) {
        // The timing covers the start and exit of the curl process as well as the transfer.
        int rc = waitExit(spawn({"/usr/bin/curl", "-s", "-o", out, g_server->url("big.bin")}));
        state.PauseTiming();
        if (rc != 0) state.SkipWithError("curl failed");
        ::unlink(out.c_str());
        state.ResumeTiming();
    }
    record(state, "curl", kBig);
}

// ---- ours ------------------------------------------------------------------

struct Done {
    int pending = 0;
    int failures = 0;
};

void onComplete(const char*, unsigned, const char*, const char*, const char*, int status,
                void* ud) {
    auto* d = static_cast<Done*>(ud);
    --d->pending;
    if (status != 0) ++d->failures;
}

// One loop and one engine start serve every benchmark that calls runOurs(). The statics keep both
// alive between benchmarks, and main() gets the same loop here in order to close it.
uv_loop_t* engineLoop() {
    static uv_loop_t loop;
    static bool started = false;
    if (!started) {
        uv_loop_init(&loop);
        dlk::net::testing::startOnLoop(&loop);
        started = true;
    }
    return &loop;
}

void runOurs(benchmark::State& state, const char* file, int count, std::int64_t bytes) {
    uv_loop_t* loop = engineLoop();
    std::vector<std::string> outs;
    for (int i = 0; i < count; ++i) outs.push_back(g_server->out("dlk" + std::to_string(i)));
    const std::string url = g_server->url(file);
    for (auto _ : state) {
        Done done;
        for (int i = 0; i < count; ++i) {
            // Only a request that returns a handle is counted as pending, so the wait below does
            // not hang on one that was refused.
            if (InetHttpDlFileAsync(url.c_str(), outs[i].c_str(), onComplete, nullptr, &done) !=
                nullptr) {
                ++done.pending;
            }
        }
        while (done.pending > 0) uv_run(loop, UV_RUN_ONCE);
        // The finish (sync, close) of the last ones may still run.
        while (dlk::net::testing::requestCount() != 0) uv_run(loop, UV_RUN_ONCE);
        // Deleting the results is kept out of the figure, and happens only after no request is
        // left, when the engine has finished with the files.
        state.PauseTiming();
        if (done.failures != 0) state.SkipWithError("a download failed");
        for (const auto& o : outs) ::unlink(o.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes * count);
}

void BM_DlkSingle1GiB(benchmark::State& state) { runOurs(state, "big.bin", 1, kBig); }
void BM_DlkConcurrent100x10MiB(benchmark::State& state) {
    runOurs(state, "ten.bin", kConcurrent, kTen);
}

// ---- minimal libcurl multi on libuv, write() per chunk ----------------------

struct MiniTransfer {
    int fd = -1;
};
// One per socket libcurl asks to have watched. The poll handle is embedded, so the object may be
// freed only from the handle's close callback.
struct MiniSocket {
    uv_poll_t poll;
    curl_socket_t fd;
};
// State of the hand-written client. libcurl asks for socket and timer events through
// miniSocketCb() and miniTimerCb(); libuv reports them to miniPoll() and miniTimeout(), which hand
// them back to libcurl and then let miniCheck() collect finished transfers.
struct Mini {
    uv_loop_t loop;
    uv_timer_t timer;
    CURLM* multi;
    int pending = 0;
};
// The callbacks find their state here, so it must be set before the first transfer is added and
// stay set until the multi handle has been cleaned up.
Mini* g_mini = nullptr;

void miniCheck() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(g_mini->multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // The message belongs to the multi handle and is no longer valid once the easy handle is
        // removed, so the handle is copied out first. The private pointer likewise has to be read
        // before curl_easy_cleanup().
        CURL* easy = m->easy_handle;
        MiniTransfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        curl_multi_remove_handle(g_mini->multi, easy);
        curl_easy_cleanup(easy);
        ::close(t->fd);
        delete t;
        --g_mini->pending;
    }
}
void miniPoll(uv_poll_t* h, int, int events) {
    int flags = 0;
    if (events & UV_READABLE) flags |= CURL_CSELECT_IN;
    if (events & UV_WRITABLE) flags |= CURL_CSELECT_OUT;
    int running = 0;
    // Translates libuv's event bits to libcurl's and lets libcurl do the reading or writing for
    // this one socket. Transfers can finish inside the call, hence the check right after it.
    curl_multi_socket_action(g_mini->multi, static_cast<MiniSocket*>(h->data)->fd, flags, &running);
    miniCheck();
}
void miniTimeout(uv_timer_t*) {
    int running = 0;
    curl_multi_socket_action(g_mini->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    miniCheck();
}
// A negative time means that libcurl wants no timer. Zero still goes through the loop instead of
// calling libcurl at once, because libcurl must not be re-entered from its own callback. The
// repeat value of 0 makes the timer fire once; libcurl asks again when it needs another.
int miniTimerCb(CURLM*, long ms, void*) {
    if (ms < 0) {
        uv_timer_stop(&g_mini->timer);
    } else {
        uv_timer_start(&g_mini->timer, miniTimeout, static_cast<uint64_t>(ms), 0);
    }
    return 0;
}
// sp is whatever curl_multi_assign() stored for this socket: null at the first call, the
// MiniSocket afterwards.
int miniSocketCb(CURL*, curl_socket_t s, int action, void*, void* sp) {
    auto* ms = static_cast<MiniSocket*>(sp);
    if (action == CURL_POLL_REMOVE) {
        if (ms != nullptr) {
            uv_poll_stop(&ms->poll);
            // uv_close() completes on a later loop turn and libuv uses the handle until then, so
            // the memory is released in the callback and not here.
            uv_close(reinterpret_cast<uv_handle_t*>(&ms->poll),
                     [](uv_handle_t* h) { delete static_cast<MiniSocket*>(h->data); });
            curl_multi_assign(g_mini->multi, s, nullptr);
        }
        return 0;
    }
    if (ms == nullptr) {
        ms = new MiniSocket;
        ms->fd = s;
        uv_poll_init_socket(&g_mini->loop, &ms->poll, s);
        ms->poll.data = ms;
        curl_multi_assign(g_mini->multi, s, ms);
    }
    int events = 0;
    // CURL_POLL_IN gives readable only, CURL_POLL_OUT writable only and CURL_POLL_INOUT passes
    // both tests. Calling uv_poll_start() on an active handle just replaces its event mask.
    if (action != CURL_POLL_OUT) events |= UV_READABLE;
    if (action != CURL_POLL_IN) events |= UV_WRITABLE;
    uv_poll_start(&ms->poll, events, miniPoll);
    return 0;
}
// Writes on the loop thread, so a slow disk holds up all the transfers. libcurl takes a result
// other than size * n as a write error and ends that transfer.
size_t miniWrite(char* p, size_t size, size_t n, void* ud) {
    return static_cast<size_t>(::write(static_cast<MiniTransfer*>(ud)->fd, p, size * n));
}

void BM_MinimalMultiConcurrent100x10MiB(benchmark::State& state) {
    Mini mini;
    g_mini = &mini;
    uv_loop_init(&mini.loop);
    uv_timer_init(&mini.loop, &mini.timer);
    mini.multi = curl_multi_init();
    curl_multi_setopt(mini.multi, CURLMOPT_SOCKETFUNCTION, miniSocketCb);
    curl_multi_setopt(mini.multi, CURLMOPT_TIMERFUNCTION, miniTimerCb);
    std::vector<std::string> outs;
    for (int i = 0; i < kConcurrent; ++i) outs.push_back(g_server->out("mini" + std::to_string(i)));
    const std::string url = g_server->url("ten.bin");
    for (auto _ : state) {
        for (int i = 0; i < kConcurrent; ++i) {
            auto* t = new MiniTransfer;
            t->fd = ::open(outs[i].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, miniWrite);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
            curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
            // Adding a handle moves no data yet. libcurl asks for a timeout through miniTimerCb(),
            // and that timer makes the first curl_multi_socket_action() call once the loop runs
            // below.
            curl_multi_add_handle(mini.multi, easy);
            ++mini.pending;
        }
        while (mini.pending > 0) uv_run(&mini.loop, UV_RUN_ONCE);
        state.PauseTiming();
        for (const auto& o : outs) ::unlink(o.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kTen * kConcurrent);
    // The cleanup closes cached connections and may call the socket callback for them, so the loop
    // and g_mini are still needed here. The handles are closed next, before mini leaves the stack.
    curl_multi_cleanup(mini.multi);
    dlk::uv::closeAllAndDrain(&mini.loop);
    g_mini = nullptr;
}

// ---- issuing many transfers from one callback ------------------------------
//
// A fresh process (this program, started again with --issue) makes N
// downloads from one loop callback to N new destinations and prints the
// callback's time: its first requests also pay for what a process does
// once (libcurl's and the descriptor table's growth, the file threads).
// Beside it the same process shape doing per request only what any
// download must: statvfs of the temporary directory, mkdir of its download
// folder, open of a new file, and a configured easy handle added to a
// libcurl multi handle. Destinations either outside the temporary
// directory, on the disk (the file is written to the temporary directory
// first), or inside it (the part file is written beside the destination).
// The baseline opens the same names the downloads write (a file's name,
// with its request id, is part of what its open costs), made before the
// clock starts. The processes exit without ending their transfers; their
// files are removed afterwards, outside the figure.

constexpr int kIssueRounds = 5;
const int kIssueCounts[] = {100, 1000};
// Per-request nanoseconds of each round: [place][ours | baseline][count index].
std::vector<double> g_issueNs[2][2][2];

void ignoreComplete(const char*, unsigned, const char*, const char*, const char*, int, void*) {}

struct IssueRun {
    int n = 0;
    bool ours = true;
    std::string url, dir, root;
    std::uint64_t ns = 0;
};

// Ends the child from inside the callback: nothing after the issuing runs.
[[noreturn]] void issueReport(const IssueRun& run) {
    std::printf("ISSUE %llu\n", static_cast<unsigned long long>(run.ns));
    std::fflush(stdout);
    std::_Exit(run.ns != 0 ? 0 : 1);
}

int noProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

void issueOursCb(uv_timer_t* t) {
    auto* run = static_cast<IssueRun*>(t->data);
    std::vector<std::string> dests;
    for (int i = 0; i < run->n; ++i) dests.push_back(run->dir + "/f" + std::to_string(i));
    int refused = 0;
    const std::uint64_t t0 = uv_hrtime();
    for (const std::string& d : dests) {
        if (InetHttpDlFileAsync(run->url.c_str(), d.c_str(), ignoreComplete, nullptr, nullptr) ==
            nullptr) {
            ++refused;
        }
    }
    run->ns = uv_hrtime() - t0;
    if (refused != 0) run->ns = 0;
    issueReport(*run);
}

void issueBaselineCb(uv_timer_t* t) {
    auto* run = static_cast<IssueRun*>(t->data);
    const std::string tmpDir = run->root + "/tmp";
    const std::string dlDir = tmpDir + "/dl";
    const std::string ca = run->root + "/etc/ssl/certs/ca-certificates.crt";
    // The names the downloads write: "/tmp/dl/<name>_<id>.dl" for a
    // destination outside the temporary directory, "<dest>.<id>.part"
    // beside one inside it; ids of the same form (random, 36 characters).
    const bool inside = run->dir.rfind(tmpDir + "/", 0) == 0;
    std::mt19937_64 random{std::random_device{}()};
    std::vector<std::string> paths;
    for (int i = 0; i < run->n; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx",
                      static_cast<unsigned>(random()), static_cast<unsigned>(random() & 0xFFFF),
                      static_cast<unsigned>(random() & 0xFFF),
                      static_cast<unsigned>(0x8000 | (random() & 0x3FFF)),
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFULL));
        const std::string name = "f" + std::to_string(i);
        paths.push_back(inside ? run->dir + "/" + name + "." + id + ".part"
                               : dlDir + "/" + name + "_" + id + ".dl");
    }
    static std::vector<MiniTransfer> files;
    files.resize(static_cast<std::size_t>(run->n));
    const std::uint64_t t0 = uv_hrtime();
    for (int i = 0; i < run->n; ++i) {
        struct statvfs vfs {};
        ::statvfs(tmpDir.c_str(), &vfs);
        ::mkdir(dlDir.c_str(), 0777);
        MiniTransfer& f = files[static_cast<std::size_t>(i)];
        f.fd = ::open(paths[static_cast<std::size_t>(i)].c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, run->url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, miniWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &f);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, noProgress);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 10000L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_multi_add_handle(g_mini->multi, easy);
    }
    run->ns = uv_hrtime() - t0;
    issueReport(*run);
}

// --maxrss PROGRAM ARGS...: runs the program and writes its resident peak
// in KiB to descriptor 3; exits with its status.
int maxRssChild(char** argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(3);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 1;
    dprintf(3, "%ld\n", ru.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The child's side: --issue ours|base N URL DIR ROOT. Prints "ISSUE <ns>".
int issueChild(char** argv) {
    IssueRun run;
    run.ours = std::string(argv[2]) == "ours";
    run.n = std::atoi(argv[3]);
    run.url = argv[4];
    run.dir = argv[5];
    run.root = argv[6];
    setenv("DLK_ROOT", run.root.c_str(), 1);
    static Mini mini;
    uv_loop_t* loop = &mini.loop;
    // As start-up does in a module, before any thread.
    dlk::reserveDescriptorTable(dlk::kStartupDescriptors);
    if (run.ours) {
        uv_loop_init(loop);
        if (dlk::net::testing::startOnLoop(loop) != 0) return 1;
    } else {
        curl_global_init(CURL_GLOBAL_ALL);
        g_mini = &mini;
        uv_loop_init(loop);
        uv_timer_init(loop, &mini.timer);
        mini.multi = curl_multi_init();
        curl_multi_setopt(mini.multi, CURLMOPT_SOCKETFUNCTION, miniSocketCb);
        curl_multi_setopt(mini.multi, CURLMOPT_TIMERFUNCTION, miniTimerCb);
    }
    uv_timer_t timer;
    uv_timer_init(loop, &timer);
    timer.data = &run;
    uv_timer_start(&timer, run.ours ? issueOursCb : issueBaselineCb, 0, 0);
    uv_run(loop, UV_RUN_ONCE);
    return 1;  // the callback ends the process
}

const char* g_self = nullptr;  // this program, for the --issue children

void clearDir(const std::string& dir) {
    nftw(
        dir.c_str(),
        [](const char* p, const struct stat*, int, struct FTW* ftw) {
            return ftw->level > 0 ? ::remove(p) : 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// Per-request nanoseconds of one child run, or -1.
// The temporary directory lies on a tmpfs, as on the device: a root of its
// own under /dev/shm where there is one, else the server's directory.
const std::string& issueRoot() {
    static std::string root = [] {
        char pattern[] = "/dev/shm/dlk-issue-XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string r = made != nullptr ? made : g_server->dir;
        ::mkdir((r + "/tmp").c_str(), 0755);
        return r;
    }();
    return root;
}

double issueOnce(bool ours, int n, bool intoTmp) {
    const std::string root = issueRoot();
    const std::string dir = intoTmp ? root + "/tmp/into" : g_server->dir + "/dest";
    ::mkdir(dir.c_str(), 0755);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv = {
        g_self, "--issue", ours ? "ours" : "base", std::to_string(n), g_server->url("ten.bin"),
        dir,    root};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, g_self, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(k));
    ::close(fds[0]);
    const int status = rc == 0 ? waitExit(pid) : -1;
    clearDir(dir);
    clearDir(root + "/tmp/dl");
    if (status != 0 || out.rfind("ISSUE ", 0) != 0) return -1;
    return std::stod(out.substr(6)) / n;
}

// The machine's load averages, as printed beside the figures.
std::string loadNow() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::vector<std::string> g_issueLoad;  // at the start of each round, then at the end

// Rounds interleaved: ours and the baseline, 100 and 1,000, both places,
// one after the other in every round, so each figure sees the same machine.
void BM_IssueFromOneCallback(benchmark::State& state) {
    for (auto _ : state) {
        for (int r = 0; r < kIssueRounds; ++r) {
            g_issueLoad.push_back(loadNow());
            for (int p = 0; p < 2; ++p) {
                for (int c = 0; c < 2; ++c) {
                    const bool oursFirst = (r + c + p) % 2 == 0;
                    for (int k = 0; k < 2; ++k) {
                        const bool ours = (k == 0) == oursFirst;
                        const double ns = issueOnce(ours, kIssueCounts[c], p == 1);
                        if (ns < 0) {
                            state.SkipWithError("an issuing run failed");
                            return;
                        }
                        g_issueNs[p][ours ? 0 : 1][c].push_back(ns);
                    }
                }
            }
        }
    }
    g_issueLoad.push_back(loadNow());
    if (issueRoot().rfind("/dev/shm/", 0) == 0) {
        clearDir(issueRoot());
        ::rmdir(issueRoot().c_str());
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string spanOf(const std::vector<double>& v, double scale, const char* fmt) {
    if (v.empty()) return "-";
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, fmt, median(v) * scale);
    std::snprintf(b, sizeof b, fmt, *std::min_element(v.begin(), v.end()) * scale);
    std::snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()) * scale);
    return std::string(a) + " [" + b + "-" + c + "]";
}

void printIssueFigures() {
    if (g_issueNs[0][0][0].empty()) return;
    std::printf(
        "\nissuing N downloads from one callback in a fresh process, us per request "
        "(median [min-max] of %d):\n",
        kIssueRounds);
    std::printf(
        "baseline per request: statvfs, mkdir, open(O_CREAT|O_EXCL) of the file name the "
        "download writes, curl_easy_init with the same options, curl_multi_add_handle\n");
    std::printf("%-24s %-6s %24s %24s %8s\n", "destination", "N", "dlk", "statvfs+mkdir+open+add",
                "ratio");
    for (int p = 0; p < 2; ++p) {
        for (int c = 0; c < 2; ++c) {
            std::printf("%-24s %-6d %24s %24s %8.2f\n",
                        p == 0 ? "outside /tmp (via /tmp)" : "inside /tmp (part file)",
                        kIssueCounts[c], spanOf(g_issueNs[p][0][c], 1e-3, "%.1f").c_str(),
                        spanOf(g_issueNs[p][1][c], 1e-3, "%.1f").c_str(),
                        median(g_issueNs[p][0][c]) / median(g_issueNs[p][1][c]));
        }
        std::printf("%-24s growth 100 -> 1000 per request: dlk %.2f, baseline %.2f\n", "",
                    median(g_issueNs[p][0][1]) / median(g_issueNs[p][0][0]),
                    median(g_issueNs[p][1][1]) / median(g_issueNs[p][1][0]));
    }
    std::printf("load average (1 5 15 min) at each round's start, then at the end:");
    for (const std::string& l : g_issueLoad) std::printf(" [%s]", l.c_str());
    std::printf("\n");
}

// ---- loop turns: N downloads in a bus module, beside curl -Z ----------------
//
// The same work on both sides: N concurrent 10 MiB downloads, every file
// synced to disk before the figure ends (curl -Z, then `sync -d` on the
// files, one fdatasync each; the engine syncs each file and renames it).

void BM_CurlParallel10MiB(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> args = {
        "/usr/bin/curl", "-s", "--no-progress-meter", "-Z", "--parallel-max", std::to_string(n)};
    std::vector<std::string> syncArgs = {"/usr/bin/sync", "-d"};
    for (int i = 0; i < n; ++i) {
        const std::string out = g_server->out("c" + std::to_string(i));
        args.insert(args.end(), {"-o", out, g_server->url("ten.bin")});
        syncArgs.push_back(out);
    }
    for (auto _ : state) {
        if (waitExit(spawn(args)) != 0 || waitExit(spawn(syncArgs)) != 0) {
            state.SkipWithError("curl or sync failed");
        }
        state.PauseTiming();
        for (int i = 0; i < n; ++i) ::unlink(g_server->out("c" + std::to_string(i)).c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kTen * n);
}

// ---- downloads to a destination on the disk, the temporary on a tmpfs -----
//
// As on the device: "/tmp/" is a tmpfs, the destination lies on the disk, so
// a download is received into its temporary file in RAM and written to the
// disk once, at the end (copied into its part file, synced, renamed, the
// directory synced). The baseline is what a user would run for the same
// durable result: `curl -s -o DEST URL && sync -d DEST`, two processes.
// The temporary directory (DLK_ROOT/tmp for these runs) is a tmpfs mounted
// in a mount namespace of this process's own where it may make one, else a
// directory under /dev/shm; the destinations lie in a directory of their
// own under the working directory (the build's disk). Each figure is a run
// from the request to its completion call (ours) or to sync's exit
// (curl's), the disk's dirty pages written out before it; ours and curl's
// runs alternate within every round and which goes first alternates too.

constexpr int kDestRounds = 5;
constexpr std::int64_t kDestBig = 256LL * 1024 * 1024;
constexpr int kDestMany = 20;  // concurrent 10 MiB downloads

bool g_ownMounts = false;  // this process has a mount namespace of its own

// Before any thread: a mount namespace whose mounts are not shared back, so
// a tmpfs mounted in it is seen by this process and its children only.
void privateMounts() {
    g_ownMounts = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct DestPlace {
    std::string root;     // DLK_ROOT of the runs; root + "/tmp" is a tmpfs
    std::string how;      // said in the output
    std::string destDir;  // on the disk
    bool mounted = false;
    bool ok = false;

    DestPlace() {
        char pattern[] = "/tmp/dlk-destroot-XXXXXX";
        if (g_ownMounts && mkdtemp(pattern) != nullptr) {
            root = pattern;
            ::mkdir((root + "/tmp").c_str(), 0755);
            mounted = ::mount("dlk-bench", (root + "/tmp").c_str(), "tmpfs", 0, "size=1g") == 0;
            if (mounted) how = "a tmpfs mounted for the run";
        }
        if (!mounted) {
            if (!root.empty()) {
                ::rmdir((root + "/tmp").c_str());
                ::rmdir(root.c_str());
            }
            char shm[] = "/dev/shm/dlk-destroot-XXXXXX";
            if (mkdtemp(shm) == nullptr) return;
            root = shm;
            ::mkdir((root + "/tmp").c_str(), 0755);
            how = "a directory under /dev/shm";
        }
        struct statfs fs {};
        if (::statfs((root + "/tmp").c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
        char here[] = "./net-bench-dest-XXXXXX";
        if (mkdtemp(here) == nullptr) return;
        char* real = realpath(here, nullptr);
        destDir = real;
        std::free(real);
        ok = ::statfs(destDir.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC;
    }
    ~DestPlace() {
        clearDir(root + "/tmp");
        if (mounted) ::umount2((root + "/tmp").c_str(), MNT_DETACH);
        ::rmdir((root + "/tmp").c_str());
        ::rmdir(root.c_str());
        if (!destDir.empty()) {
            clearDir(destDir);
            ::rmdir(destDir.c_str());
        }
    }
};

// Seconds of each run: [what][round].
enum DestRun {
    kOursOutside,
    kCurlOutside,
    kOursInside,
    kOursManyOutside,
    kCurlManyOutside,
    kDestRuns
};
std::vector<double> g_destSecs[kDestRuns];
std::string g_destHow, g_destLoadBefore, g_destLoadAfter;

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// The disk's dirty pages written out, so a run does not pay for the last.
void settle(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// Ours: the downloads from their requests to their last completion call.
double oursDest(const std::string& url, const std::vector<std::string>& dests) {
    uv_loop_t* loop = engineLoop();
    Done done;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& d : dests) {
        if (InetHttpDlFileAsync(url.c_str(), d.c_str(), onComplete, nullptr, &done) != nullptr) {
            ++done.pending;
        } else {
            ++done.failures;
        }
    }
    while (done.pending > 0) uv_run(loop, UV_RUN_ONCE);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    while (dlk::net::testing::requestCount() != 0) uv_run(loop, UV_RUN_ONCE);
    return done.failures == 0 ? secs : -1;
}

// curl's: curl to the destinations (-Z for several), then sync -d on them.
double curlDest(const std::string& url, const std::vector<std::string>& dests) {
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "--no-progress-meter"};
    if (dests.size() > 1) args.insert(args.end(), {"-Z", "--parallel-max", "100"});
    std::vector<std::string> syncArgs = {"/usr/bin/sync", "-d"};
    for (const std::string& d : dests) {
        args.insert(args.end(), {"-o", d, url});
        syncArgs.push_back(d);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = waitExit(spawn(args)) == 0 && waitExit(spawn(syncArgs)) == 0;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok ? secs : -1;
}

void BM_DestinationOutsideTmp(benchmark::State& state) {
    DestPlace place;
    if (!place.ok) {
        state.SkipWithError("no tmpfs for the temporary directory, or no disk directory");
        return;
    }
    g_destHow = place.how;
    const std::string quarter = g_server->dir + "/www/quarter.bin";
    {
        const int fd = ::open(quarter.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, kDestBig) != 0) std::abort();  // sparse, page cache only
        ::close(fd);
    }
    const std::string bigUrl = g_server->url("quarter.bin");
    const std::string tenUrl = g_server->url("ten.bin");
    const std::vector<std::string> outside = {place.destDir + "/big.bin"};
    const std::vector<std::string> inside = {place.root + "/tmp/big.bin"};
    std::vector<std::string> many;
    for (int i = 0; i < kDestMany; ++i) many.push_back(place.destDir + "/f" + std::to_string(i));
    const std::string savedRoot = std::getenv("DLK_ROOT") != nullptr ? std::getenv("DLK_ROOT") : "";
    setenv("DLK_ROOT", place.root.c_str(), 1);
    g_destLoadBefore = loadAverage();
    struct Step {
        DestRun what;
        const std::vector<std::string>* dests;
    };
    for (auto _ : state) {
        for (int r = 0; r < kDestRounds; ++r) {
            // Ours and curl's in turn, the order alternating by round.
            std::vector<Step> steps = {{kOursOutside, &outside}, {kCurlOutside, &outside}};
            std::vector<Step> manySteps = {{kOursManyOutside, &many}, {kCurlManyOutside, &many}};
            if (r % 2 != 0) {
                std::swap(steps[0], steps[1]);
                std::swap(manySteps[0], manySteps[1]);
            }
            steps.push_back({kOursInside, &inside});
            steps.insert(steps.end(), manySteps.begin(), manySteps.end());
            for (const Step& s : steps) {
                settle(place.destDir);
                const std::string& url = s.dests->size() > 1 ? tenUrl : bigUrl;
                const bool ours = s.what != kCurlOutside && s.what != kCurlManyOutside;
                const double secs = ours ? oursDest(url, *s.dests) : curlDest(url, *s.dests);
                for (const std::string& d : *s.dests) ::unlink(d.c_str());
                if (secs < 0) {
                    state.SkipWithError(ours ? "a download failed" : "curl or sync failed");
                    setenv("DLK_ROOT", savedRoot.c_str(), 1);
                    return;
                }
                g_destSecs[s.what].push_back(secs);
            }
        }
    }
    g_destLoadAfter = loadAverage();
    setenv("DLK_ROOT", savedRoot.c_str(), 1);
    ::unlink(quarter.c_str());
}

void printDestinationFigures() {
    if (g_destSecs[kOursOutside].empty()) return;
    std::printf(
        "\ndownloads to a destination on the disk, the temporary directory on %s;\n"
        "seconds per run, median [min-max] of %d interleaved rounds; load before: %s, after: "
        "%s\n",
        g_destHow.c_str(), kDestRounds, g_destLoadBefore.c_str(), g_destLoadAfter.c_str());
    std::printf("%-30s %22s %26s %10s %10s %7s\n", "download", "dlk s", "curl -o + sync -d s",
                "dlk MB/s", "curl MB/s", "ratio");
    const auto row = [](const char* what, DestRun ours, DestRun curl, double bytes) {
        const double o = median(g_destSecs[ours]);
        const double c = median(g_destSecs[curl]);
        std::printf("%-30s %22s %26s %10.0f %10.0f %7.2f\n", what,
                    spanOf(g_destSecs[ours], 1, "%.3f").c_str(),
                    spanOf(g_destSecs[curl], 1, "%.3f").c_str(), bytes / o / 1e6, bytes / c / 1e6,
                    c / o);
    };
    row("256 MiB, outside /tmp", kOursOutside, kCurlOutside, static_cast<double>(kDestBig));
    row("20 x 10 MiB at once, outside", kOursManyOutside, kCurlManyOutside,
        static_cast<double>(kTen) * kDestMany);
    const double in = median(g_destSecs[kOursInside]);
    std::printf("%-30s %22s %26s %10.0f %10s %7s\n", "256 MiB, inside /tmp (context)",
                spanOf(g_destSecs[kOursInside], 1, "%.3f").c_str(), "-",
                static_cast<double>(kDestBig) / in / 1e6, "-", "-");
    std::printf(
        "ratio: curl's median time / dlk's (throughput, dlk against curl); target >= 0.90 "
        "outside /tmp\n");
}

#ifdef DLK_NET_BENCH_MODULE
// One run of N downloads in a bus module beside an echo module: the
// module's RESULT figures, or an empty map when it did not run.
std::map<std::string, double> runModule(dlk::testing::PrivateBus& bus, int n, long idleUs) {
    (void)bus;
    const std::string mode = "DLK_BENCH_IDLE_SLEEP_US=" + std::to_string(idleUs);
    const std::string outDir = g_server->out("");
    std::map<std::string, double> r;
    {
        dlk::testing::ChildProcess echo(
            {DLK_NET_BENCH_MODULE, "echo", "quorvia.dlk.player", "quorvia.dlk.ota"}, {mode});
        if (!echo.expect("READY")) return r;
        dlk::testing::ChildProcess dl(
            {DLK_NET_BENCH_MODULE, "download", "quorvia.dlk.ota", "quorvia.dlk.player",
             g_server->url("ten.bin"), outDir, std::to_string(n)},
            {mode});
        auto line = dl.expect("RESULT", 300000);
        if (!line) return r;
        std::istringstream in(line->substr(7));
        std::string kv;
        while (in >> kv) {
            const auto eq = kv.find('=');
            if (eq != std::string::npos) r[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
        }
    }
    for (int i = 0; i < n; ++i) ::unlink((outDir + "d" + std::to_string(i)).c_str());
    return r;
}

// range(0): downloads; range(1): the loop's idle sleep (1000 paced, 0 event-driven).
void BM_DlkModule10MiB(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    dlk::testing::PrivateBus bus;
    if (!bus.ok()) {
        state.SkipWithError("no dbus-daemon");
        return;
    }
    std::map<std::string, double> worst;
    for (auto _ : state) {
        state.PauseTiming();
        std::map<std::string, double> r = runModule(bus, n, state.range(1));
        state.ResumeTiming();
        if (r.empty()) {
            state.SkipWithError("no result");
            return;
        }
        if (r["failures"] != 0) state.SkipWithError("a download failed");
        state.SetIterationTime(r["secs"]);
        for (const auto& [k, v] : r) worst[k] = std::max(worst[k], v);
    }
    for (const char* k : {"maxturn_ms", "maxturn_cpu_ms", "maxturn_at_s", "start_ms", "rtt_p50_us",
                          "rtt_p99_us", "rtt_max_us"}) {
        state.counters[k] = worst[k];
    }
    g_figures[std::to_string(n) + "/" + std::to_string(state.range(1))] = worst;
    state.SetBytesProcessed(state.iterations() * kTen * n);
}

// ---- memory per download: N concurrent in a bus module, beside curl -Z ----
//
// Ours: the module's resident peak while its N downloads ran less its
// resident size just before it made them, per download. curl's: the peak of
// `curl -Z` fetching the N files less that of curl fetching one empty file,
// per transfer. Both with their throughput, rounds interleaved.

constexpr int kMemRounds = 3;
const int kMemCounts[] = {10, 100};
// [count index] -> rounds of {KiB per transfer, MB/s}.
std::vector<std::pair<double, double>> g_memOurs[2], g_memCurl[2];

// Runs argv, and its peak resident KiB and seconds; false when it failed.
// A process started from this one counts this one's resident peak as its
// own (it shared this memory until its exec), so the program is started by
// a fresh, small process of its own: this program with --maxrss.
bool runMeasured(const std::vector<std::string>& argv, long* maxRssKib, double* secs) {
    std::vector<std::string> wrapped = {g_self, "--maxrss"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end first: it may be descriptor 3 itself.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    std::vector<char*> args;
    for (auto& a : wrapped) args.push_back(a.data());
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, g_self, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[64];
    for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(k));
    }
    ::close(fds[0]);
    const int status = rc == 0 ? waitExit(pid) : -1;
    *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *maxRssKib = std::atol(out.c_str());
    return status == 0 && *maxRssKib > 0;
}

bool curlMemory(int n, double* kibPer, double* mbps) {
    std::vector<std::string> args = {
        "/usr/bin/curl", "-s", "--no-progress-meter", "-Z", "--parallel-max", std::to_string(n)};
    for (int i = 0; i < n; ++i) {
        args.insert(args.end(),
                    {"-o", g_server->out("m" + std::to_string(i)), g_server->url("ten.bin")});
    }
    long one = 0, many = 0;
    double secs = 0, ignored = 0;
    const bool ok =
        runMeasured({"/usr/bin/curl", "-s", "-o", "/dev/null", g_server->url("empty.bin")}, &one,
                    &ignored) &&
        runMeasured(args, &many, &secs);
    for (int i = 0; i < n; ++i) ::unlink(g_server->out("m" + std::to_string(i)).c_str());
    *kibPer = static_cast<double>(many - one) / n;
    *mbps = static_cast<double>(kTen) * n / secs / 1e6;
    return ok;
}

void BM_MemoryPerDownload(benchmark::State& state) {
    dlk::testing::PrivateBus bus;
    if (!bus.ok()) {
        state.SkipWithError("no dbus-daemon");
        return;
    }
    for (auto _ : state) {
        for (int r = 0; r < kMemRounds; ++r) {
            for (int c = 0; c < 2; ++c) {
                const int n = kMemCounts[c];
                std::map<std::string, double> f = runModule(bus, n, 0);
                if (f.empty() || f["failures"] != 0 || f["hwm_kib"] == 0) {
                    state.SkipWithError("the module run failed");
                    return;
                }
                g_memOurs[c].emplace_back((f["hwm_kib"] - f["rss_before_kib"]) / n,
                                          static_cast<double>(kTen) * n / f["secs"] / 1e6);
                double kib = 0, mbps = 0;
                if (!curlMemory(n, &kib, &mbps)) {
                    state.SkipWithError("curl failed");
                    return;
                }
                g_memCurl[c].emplace_back(kib, mbps);
            }
        }
    }
}

void printMemoryFigures() {
    if (g_memOurs[0].empty()) return;
    std::printf("\nmemory per concurrent 10 MiB download (median [min-max] of %d rounds):\n",
                kMemRounds);
    std::printf("%-5s %24s %24s %24s %24s %8s %8s\n", "N", "dlk KiB", "curl -Z KiB", "dlk MB/s",
                "curl -Z MB/s", "KiB", "MB/s");
    for (int c = 0; c < 2; ++c) {
        std::vector<double> ok, om, ck, cm;
        for (const auto& [k, m] : g_memOurs[c]) ok.push_back(k), om.push_back(m);
        for (const auto& [k, m] : g_memCurl[c]) ck.push_back(k), cm.push_back(m);
        std::printf("%-5d %24s %24s %24s %24s %8.2f %8.2f\n", kMemCounts[c],
                    spanOf(ok, 1, "%.0f").c_str(), spanOf(ck, 1, "%.0f").c_str(),
                    spanOf(om, 1, "%.0f").c_str(), spanOf(cm, 1, "%.0f").c_str(),
                    median(ok) / median(ck), median(om) / median(cm));
    }
}
#endif

// Real time is needed because the work happens in another process or while waiting for I/O; the
// CPU time of the benchmark thread would leave most of it out.
BENCHMARK(BM_CurlToolSingle1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DlkSingle1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinimalMultiConcurrent100x10MiB)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DlkConcurrent100x10MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_IssueFromOneCallback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DestinationOutsideTmp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_CurlParallel10MiB)
    ->Arg(100)
    ->Arg(200)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#ifdef DLK_NET_BENCH_MODULE
BENCHMARK(BM_MemoryPerDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DlkModule10MiB)
    ->Args({100, 1000})
    ->Args({100, 0})
    ->Args({200, 1000})
    ->Args({200, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
#endif

// Collects each run's bytes per second for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A run without this counter leaves no entry, and find() then reports 0 for it.
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) {
                g_mbps[run.benchmark_name()] = static_cast<double>(it->second) / 1e6;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Returns the first match in name order. The full "100/1000" or "100/0" in a prefix keeps the
// module variants apart, as neither text is a prefix of the other.
double find(const std::string& prefix) {
    for (const auto& [name, mbps] : g_mbps) {
        if (name.rfind(prefix, 0) == 0) return mbps;
    }
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--issue") return issueChild(argv);
    if (argc >= 3 && std::string(argv[1]) == "--maxrss") return maxRssChild(argv);
    privateMounts();
    g_self = "/proc/self/exe";
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_ALL);
    {
        Server server;
        g_server = &server;
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        InetUnInit();
        dlk::uv::closeAllAndDrain(engineLoop());
        g_server = nullptr;
    }
    printIssueFigures();
    printDestinationFigures();
#ifdef DLK_NET_BENCH_MODULE
    printMemoryFigures();
#endif
    const double curlTool = find("BM_CurlToolSingle1GiB");
    const double oursSingle = find("BM_DlkSingle1GiB");
    const double mini = find("BM_MinimalMultiConcurrent100x10MiB");
    const double oursMany = find("BM_DlkConcurrent100x10MiB");
    std::printf("\nsingle 1 GiB:       curl -o %.0f MB/s, dlk %.0f MB/s, ratio %.2f\n", curlTool,
                oursSingle, curlTool > 0 ? oursSingle / curlTool : 0.0);
    std::printf("100 x 10 MiB:       minimal multi %.0f MB/s, dlk %.0f MB/s, ratio %.2f\n", mini,
                oursMany, mini > 0 ? oursMany / mini : 0.0);
    std::printf("\nN x 10 MiB in a bus module, each file synced (worst of the runs):\n");
    std::printf("%-5s %-7s %10s %10s %7s %12s %12s %10s %10s %10s\n", "N", "loop", "curl MB/s",
                "dlk MB/s", "ratio", "max turn ms", "its CPU ms", "rtt p50 us", "rtt p99 us",
                "rtt max us");
    for (const int n : {100, 200}) {
        const double curl = find("BM_CurlParallel10MiB/" + std::to_string(n));
        for (const int us : {1000, 0}) {
            const std::string name =
                "BM_DlkModule10MiB/" + std::to_string(n) + "/" + std::to_string(us);
            const double dlk = find(name);
            auto& f = g_figures[std::to_string(n) + "/" + std::to_string(us)];
            std::printf("%-5d %-7s %10.0f %10.0f %7.2f %12.2f %12.2f %10.1f %10.1f %10.1f\n", n,
                        us != 0 ? "paced" : "event", curl, dlk, curl > 0 ? dlk / curl : 0.0,
                        f["maxturn_ms"], f["maxturn_cpu_ms"], f["rtt_p50_us"], f["rtt_p99_us"],
                        f["rtt_max_us"]);
        }
    }
    curl_global_cleanup();
    benchmark::Shutdown();
    return 0;
}
