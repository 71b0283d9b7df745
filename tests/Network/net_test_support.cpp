/*
 * The helpers here build the environment of the transfer tests: a private directory tree, real
 * servers run as child processes and an engine driven by a loop the test owns. TestRoot comes
 * first, because Nginx writes the CA bundle into it. The server classes then start a child through
 * Child and return only when it accepts connections or has reported its port. Requests report to a
 * Completion through the record functions while EngineLoop turns the loop, and its destructor
 * stops the engine before it drains the loop. A set-up step that fails throws, while leftovers at
 * the end are reported as test failures.
 */
#include "Network/net_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Framework/Network/net_testing.h"
#include "common/uv_handle.h"
#include "support/run_until.h"

extern char** environ;

namespace dlk::net::test {

namespace {

// Constructors throw through this. Their own destructor body does not run then, but members
// already built are still destroyed, so a half-started Nginx stops its child and removes its
// directory.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Runs argv to its end with its output discarded; its exit status.
int run(const std::vector<std::string>& argv) {
    // The pointers borrow from argv, which outlives the spawn, and the list must end with a null.
    // posix_spawn does not search PATH, so argv[0] has to be a full path.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fail("cannot run " + argv[0]);
    int status = 0;
    // A signal may interrupt the wait; without the retry, status would be read before the child
    // has ended. A child killed by a signal yields -1 below, which callers see as a failure like
    // any non-zero status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Creates each prefix that ends at a slash or at the end of the string: "/a/b" gives "/a" at pos 2
// and "/a/b" at pos 4. Starting at 1 skips the leading slash. A directory that exists already is
// accepted, so overlapping paths can be made in turn.
void mkdirs(const std::string& dir) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        if (::mkdir(dir.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) {
            fail("mkdir " + dir.substr(0, pos));
        }
    }
}

// Tries a fresh socket every 10 ms. There is no time limit here: the loop ends when a connection
// succeeds or when the child is found to have exited, which would otherwise leave it waiting for a
// port that never opens.
void waitForPort(int port, pid_t pid, const std::string& what) {
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        if (rc == 0) return;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) fail(what + " exited before listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The order matters: the CA's key and certificate must exist before the server's request can be
// signed with them. The rogue certificate is self-signed but carries the same address, so only its
// issuer tells it from the good one. The first command that fails skips the rest.
void makeCertificates(const std::string& dir) {
    mkdirs(dir);
    const std::string ossl = "/usr/bin/openssl";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // Takes its first list by value, so ec stays unchanged for the next command.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    writeFile(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    if (run(with({ossl, "req", "-x509"},
                 with(ec, {"-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2",
                           "-subj", "/CN=dlk transfer test CA"}))) != 0 ||
        run(with({ossl, "req"}, with(ec, {"-keyout", dir + "/server.key", "-out",
                                          dir + "/server.csr", "-subj", "/CN=127.0.0.1"}))) != 0 ||
        run({ossl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
             dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2",
             "-extfile", dir + "/ext.cnf"}) != 0 ||
        run(with({ossl, "req", "-x509"},
                 with(ec, {"-keyout", dir + "/rogue.key", "-out", dir + "/rogue.crt", "-days", "2",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}))) !=
            0) {
        fail("openssl could not make the test certificates");
    }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since it would match at
    // every position and the loop would not end.
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

}  // namespace

// A file that cannot be opened reads as an empty string, not as an error; FaultServer::requests
// then returns an empty list.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) fail("cannot write " + path);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened gives an empty list, so callers may poll one that does not
// exist yet. The names come in readdir's order, which is not sorted.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::string pattern(std::size_t n, std::size_t offset) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // Since 7 is odd, the 256 positions of a period give 256 different bytes: 3, 10, 17 and so
        // on, 255 at position 36, then 6 at 37, where 262 wraps. The offset shifts the start, so
        // pattern(n, k) equals the bytes from k onwards of a longer pattern, as a resumed transfer
        // would need.
        std::size_t k = (i + offset) % 256;
        out[i] = static_cast<char>((k * 7 + 3) & 0xFF);
    }
    return out;
}

// A port nothing listens on now, never one this process handed out before:
// the kernel may give the same free port to two binds in a row, and one
// server's three ports must differ.
int freePort() {
    // Kept for the life of the process. A port that is already in the set makes the insert fail,
    // and the next attempt asks again, up to 64 times. The port field stays zero for the bind,
    // which lets the kernel choose; getsockname then tells which port it was.
    static std::set<int> handedOut;
    for (int attempt = 0; attempt < 64; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(fd);
            fail("no free port");
        }
        ::close(fd);
        const int port = ntohs(addr.sin_port);
        if (handedOut.insert(port).second) return port;
    }
    fail("no free port that was not handed out already");
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern_[] = "/tmp/dlk-net-XXXXXX";
    const char* made = mkdtemp(pattern_);
    if (made == nullptr) fail("mkdtemp");
    path_ = made;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a directory after its contents, as remove needs it empty by then. FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The environment variable and the working directory belong to the whole process, so two of these
// alive at once would override each other.
TestRoot::TestRoot() {
    mkdirs(dir_ / "tmp");
    mkdirs(dir_ / "etc/ssl/certs");
    mkdirs(dir_ / "data");
    setenv("DLK_ROOT", dir_.path().c_str(), 1);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
    if (chdir(dir_.path().c_str()) != 0) fail("chdir");
}

TestRoot::~TestRoot() {
    // Runs before the member dir_ is destroyed, so the process has left the directory by the time
    // it is removed.
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
    unsetenv("DLK_ROOT");
}

void Child::start(const std::vector<std::string>& argv, bool captureStdout) {
    // Built before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (captureStdout && pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
    // The server ends with the test: a test that crashes (a sanitizer abort)
    // leaves no nginx or fault server behind holding its output open. Only
    // async-signal-safe calls run between fork and exec.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The death signal is sent only for a parent that dies after prctl. If the parent was gone
        // before that, getppid no longer matches and the child ends itself.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives the exec while both
        // original pipe ends close.
        if (captureStdout && dup2(pipeFds[1], 1) < 0) _exit(127);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    // The parent gives up its write end; otherwise readLine would never see the end of the output
    // when the child exits without printing a line.
    if (captureStdout) {
        ::close(pipeFds[1]);
        outFd_ = pipeFds[0];
    }
    if (pid_ < 0) {
        pid_ = -1;
        fail("cannot start " + argv[0]);
    }
}

std::string Child::readLine() {
    // Reads byte by byte so that nothing after the newline is consumed. At the end of the output
    // it returns what came so far, possibly nothing.
    std::string line;
    char c = 0;
    while (::read(outFd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void Child::stop() {
    // Resetting both members makes a second call harmless, which happens when an owner stops the
    // child and ~Child follows.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
}

Nginx::Nginx(const TestRoot& root) {
    makeCertificates(dir_ / "certs");
    // The CA bundle the engine trusts is the test CA only.
    writeFile(root / "etc/ssl/certs/ca-certificates.crt", readFile(dir_ / "certs/ca.crt"));
    for (const char* name : {"server.crt", "server.key", "rogue.crt", "rogue.key"}) {
        writeFile(dir_ / name, readFile(dir_ / (std::string("certs/") + name)));
    }
    mkdirs(dir_ / "www/slow");
    port_ = freePort();
    sslPort_ = freePort();
    roguePort_ = freePort();
    std::string conf = readFile(DLK_SOURCE_DIR "/tests/fixtures/nginx.conf.in");
    conf = replaceAll(conf, "@DIR@", dir_.path());
    conf = replaceAll(conf, "@PORT@", std::to_string(port_));
    conf = replaceAll(conf, "@SSL_PORT@", std::to_string(sslPort_));
    conf = replaceAll(conf, "@ROGUE_PORT@", std::to_string(roguePort_));
    writeFile(dir_ / "nginx.conf", conf);
    child_.start(
        {"/usr/sbin/nginx", "-p", dir_.path(), "-c", dir_ / "nginx.conf", "-e", dir_ / "error.log"},
        false);
    // All three listeners are awaited, so a test may use any of the URLs as soon as the
    // constructor returns.
    waitForPort(port_, child_.pid(), "nginx");
    waitForPort(sslPort_, child_.pid(), "nginx");
    waitForPort(roguePort_, child_.pid(), "nginx");
}

Nginx::~Nginx() { child_.stop(); }

void Nginx::put(const std::string& name, const std::string& content) const {
    writeFile(www(name), content);
}

std::string Nginx::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}
std::string Nginx::sslUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(sslPort_) + path;
}
std::string Nginx::rogueUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(roguePort_) + path;
}

FaultServer::FaultServer() {
    child_.start(
        {"/usr/bin/python3", DLK_SOURCE_DIR "/tests/fixtures/fault_server.py", dir_.path()}, true);
    std::string line = child_.readLine();
    // atoi gives 0 for an empty or non-numeric line, so a script that ended early is caught by the
    // check below.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) fail("the fault server reported no port");
}

std::string FaultServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<std::string> FaultServer::requests() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_ / "requests"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void recordCompletion(const char* pData, unsigned int size, const char* pUrl, const char* pPath,
                      const char* pReqId, int status, void* pUserData) {
    // The request's user data must point to a Completion that outlives the request.
    auto* c = static_cast<Completion*>(pUserData);
    ++c->calls;
    c->hadData = pData != nullptr;
    if (pData != nullptr) {
        c->data.assign(pData, size);
        // Looks one byte past the reported size, so the buffer must hold size + 1 readable bytes.
        c->nulAfterData = pData[size] == '\0';
    }
    c->size = size;
    // A null argument is recorded as "(null)" to keep it distinct from an empty string.
    c->url = pUrl != nullptr ? pUrl : "(null)";
    c->path = pPath != nullptr ? pPath : "(null)";
    c->id = pReqId != nullptr ? pReqId : "(null)";
    c->status = status;
    // Called last, so the callback sees the complete record.
    if (c->onComplete) c->onComplete(*c);
}

void recordProgress(const char*, const char*, uint8_t percent, void* pUserData) {
    static_cast<Completion*>(pUserData)->progress.push_back(percent);
}

EngineLoop::EngineLoop() {
    if (uv_loop_init(&loop_) != 0) fail("uv_loop_init");
    if (dlk::net::testing::startOnLoop(&loop_) != 0) fail("the engine did not start");
}

EngineLoop::~EngineLoop() {
    // The engine must stop while its loop still exists; only then can the drain show what it left
    // behind. EXPECT_EQ records a failure without throwing, which a destructor must not do.
    InetUnInit();
    EXPECT_EQ(dlk::uv::closeAllAndDrain(&loop_), 0) << "handles or requests left on the loop";
    dlk::net::testing::setClock(nullptr);
    dlk::net::testing::setPollInit(nullptr);
}

bool EngineLoop::runUntil(const std::function<bool()>& pred, const char* file, int line) {
    return dlk::test::runLoopUntil(&loop_, pred, std::chrono::seconds(30), file, line);
}

bool EngineLoop::runUntilIdle(const char* file, int line) {
    return runUntil([] { return dlk::net::testing::requestCount() == 0; }, file, line);
}

bool EngineLoop::runUntilDone(const Completion& c, const char* file, int line) {
    // A completion can arrive while its request is still registered, hence the second wait. Each
    // wait has its own 30 s limit, and the second is skipped if the first fails.
    return runUntil([&c] { return c.calls > 0; }, file, line) && runUntilIdle(file, line);
}

}  // namespace dlk::net::test
