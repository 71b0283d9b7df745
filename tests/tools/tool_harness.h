// Helpers for the tests that run dlkctl and the example modules as real
// processes: a private dbus-daemon, child processes with their output in a
// private directory, and waiting for a line of output.
//
// Everything is stopped by its own pid. Waits are bounded only so that a
// broken build fails instead of hanging; no assertion depends on timing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bus_config.h"
#include "tests/support/emulator.h"

extern char** environ;

namespace dlk::test {

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dlktools.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// A session bus configuration that refuses `name` to every connection, as a
// policy refuses module names to users outside its group; written into dir.
inline std::string configRefusing(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/refusing-bus.conf";
    std::ofstream(path) << dlk::test::sessionBusConfig("unix:tmpdir=/tmp",
                                                       "    <deny own=\"" + name + "\"/>\n");
    return path;
}

// A private session bus for one test (with a configuration file of the
// test's own when one is given).
class PrivateBus {
public:
    explicit PrivateBus(const std::string& config = "") {
        const std::string command =
            (config.empty() ? std::string("dbus-daemon --session")
                            : "dbus-daemon --config-file='" + config + "'") +
            " --fork --print-address=1 --print-pid=1";
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr) throw std::runtime_error("cannot start dbus-daemon");
        char line[512];
        if (std::fgets(line, sizeof line, p) != nullptr) address_ = line;
        if (std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
        pclose(p);
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
            address_.pop_back();
        }
        if (address_.empty() || pid_ <= 0) throw std::runtime_error("dbus-daemon gave no address");
    }
    ~PrivateBus() { stop(); }
    // Ends the daemon (by its pid) before the test does.
    void stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        pid_ = -1;
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

// One child process; stdout and stderr go to files in `dir`.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
          const std::map<std::string, std::string>& env = {},
          const std::vector<std::string>& unset = {})
        : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            bool drop = env.count(key) != 0;
            for (const std::string& u : unset) drop = drop || u == key;
            if (!drop) envStore.push_back(kv);
        }
        for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (std::string& s : envStore) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = dlk::testing::targetCommand(argv);
        std::vector<char*> cargv;
        for (std::string& s : args) cargv.push_back(s.data());
        cargv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

    // The exit status (128 + signal for a signal). Waits at most 60 s.
    int wait() {
        for (int i = 0; i < 6000 && pid_ > 0; ++i) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_ > 0 ? -1 : status_;
    }
    // Sends a signal and waits for the exit.
    int stop(int sig = SIGINT) {
        if (pid_ > 0) kill(pid_, sig);
        return wait();
    }
    // True once stderr (or stdout) holds `needle`; false after 30 s.
    bool waitFor(const std::string& needle, bool inStdout = false) {
        for (int i = 0; i < 3000; ++i) {
            if ((inStdout ? out() : err()).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs a command to its end.
struct Result {
    int status;
    std::string out, err;
};
inline Result run(const std::vector<std::string>& argv, const std::string& dir,
                  const std::map<std::string, std::string>& env = {},
                  const std::vector<std::string>& unset = {}) {
    static int n = 0;
    Child c(argv, dir, "run" + std::to_string(n++), env, unset);
    int st = c.wait();
    return {st, c.out(), c.err()};
}

}  // namespace dlk::test
