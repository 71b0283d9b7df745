// A helper process of a test (a Python server on loopback), started with
// its own argument vector and stopped by its own pid, never by name.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dlk::test {

class FixtureProcess {
public:
    // Starts argv[0] with argv and waits for its first stdout line, which a
    // server fixture uses to announce "PORT <n>". Empty line: start failed.
    explicit FixtureProcess(const std::vector<std::string>& argv) {
        // Everything the child needs is prepared before fork: between fork
        // and exec the child may only make async-signal-safe calls.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // A test process that dies takes its server with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        out_ = fdopen(fds[0], "r");
        if (out_ == nullptr) {
            close(fds[0]);
            return;
        }
        char buf[256];
        if (fgets(buf, sizeof buf, out_) != nullptr) firstLine_ = buf;
        while (!firstLine_.empty() && (firstLine_.back() == '\n' || firstLine_.back() == '\r'))
            firstLine_.pop_back();
    }

    ~FixtureProcess() { stop(); }
    FixtureProcess(const FixtureProcess&) = delete;
    FixtureProcess& operator=(const FixtureProcess&) = delete;

    const std::string& firstLine() const { return firstLine_; }

    // The port of a "PORT <n>" announcement, 0 when there was none.
    int port() const {
        int p = 0;
        return std::sscanf(firstLine_.c_str(), "PORT %d", &p) == 1 ? p : 0;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ != nullptr) {
            fclose(out_);
            out_ = nullptr;
        }
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::string firstLine_;
};

// A loopback port on which nobody listens: the kernel picks a free one,
// and it is released again at once.
inline int closedLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

// A loopback port below 32768 on which nobody listens, for clients that
// hold a port as a signed 16-bit number (the kernel's own choice lies above
// that range). Found by trying random ports; 0 when none was free.
inline int closedLowLoopbackPort() {
    std::uint32_t seed = static_cast<std::uint32_t>(getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        int candidate = 10000 + static_cast<int>((seed >> 8) % 22768u);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(candidate));
        bool isFree = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (isFree) return candidate;
    }
    return 0;
}

}  // namespace dlk::test
