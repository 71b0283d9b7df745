// Real servers and a loop for the transfer tests: a private DLK_ROOT with a
// test CA, nginx and the Python fault server as children of the test
// (loopback only, kernel-chosen ports, stopped by their own pid), the
// engine on a loop of the test's own, and a capture of the library's log
// records.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dlk_inet.h"
#include "support/log_capture.h"

namespace dlk::net::test {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// Names in a directory, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);
// The fault server's byte pattern (the same bytes as its "pattern").
std::string pattern(std::size_t n, std::size_t offset = 0);
// A port the kernel reports free on 127.0.0.1.
int freePort();

// A fresh mkdtemp directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A private device tree: DLK_ROOT points at it, "/tmp/" exists in it and the
// test CA is its CA bundle. The process's working directory moves into it
// (so default download names land there) and back at the end.
class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    // "<root>/tmp/" and "<root>/tmp/dl" as the engine resolves them.
    std::string tmpDir() const { return dir_ / "tmp/"; }
    std::string dlDir() const { return dir_ / "tmp/dl"; }
    // Files of the test CA and the certificates made with it.
    std::string certDir() const { return dir_ / "certs"; }

private:
    TempDir dir_;
    std::string oldCwd_;
};

// A child process; stopped by its pid.
class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Starts argv; with captureStdout, the first output line is readable.
    void start(const std::vector<std::string>& argv, bool captureStdout);
    std::string readLine();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
};

// nginx serving <dir>/www over HTTP, HTTPS with a certificate of the test CA,
// and HTTPS with a certificate the CA did not sign.
class Nginx {
public:
    explicit Nginx(const TestRoot& root);
    ~Nginx();
    std::string www(const std::string& name) const { return dir_ / ("www/" + name); }
    // Writes a served file.
    void put(const std::string& name, const std::string& content) const;
    std::string url(const std::string& path) const;
    std::string sslUrl(const std::string& path) const;
    std::string rogueUrl(const std::string& path) const;

private:
    TempDir dir_;
    int port_ = 0, sslPort_ = 0, roguePort_ = 0;
    Child child_;
};

// tests/fixtures/fault_server.py.
class FaultServer {
public:
    FaultServer();
    std::string url(const std::string& pathAndQuery) const;
    // The recorded requests, one JSON text each, in arrival order.
    std::vector<std::string> requests() const;

private:
    TempDir dir_;
    Child child_;
    int port_ = 0;
};

// What one request's completion calls delivered.
struct Completion {
    int calls = 0;
    bool hadData = false;
    std::string data;
    bool nulAfterData = false;
    unsigned size = 0;
    std::string url, path, id;
    int status = 1;
    std::vector<int> progress;
    std::function<void(Completion&)> onComplete;  // runs inside the call
};
void recordCompletion(const char* pData, unsigned int size, const char* pUrl, const char* pPath,
                      const char* pReqId, int status, void* pUserData);
void recordProgress(const char* pUrl, const char* pReqId, uint8_t percent, void* pUserData);

// The engine on a loop of the test's own. The destructor stops the engine,
// closes every handle and checks that nothing is left on the loop.
class EngineLoop {
public:
    EngineLoop();
    ~EngineLoop();
    uv_loop_t* get() { return &loop_; }
    // Runs the loop until pred holds; after 30 s the test fails at the
    // calling line (see support/run_until.h).
    bool runUntil(const std::function<bool()>& pred, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
    // Runs the loop until no request is registered, as runUntil.
    bool runUntilIdle(const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Runs the loop until c's completion came and then no request is left.
    bool runUntilDone(const Completion& c, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE());

private:
    uv_loop_t loop_{};
};

// The library's log records, taken straight from its queue (the output
// thread is not running in these tests).
using dlk::test::LogCapture;

}  // namespace dlk::net::test
