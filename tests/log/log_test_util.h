// Helpers for the log tests: a private working directory, the output
// thread's batch ends and a UDP collector (the log capture is
// support/log_capture.h).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_queue.h"
#include "log/log_testing.h"

namespace dlk::log::test {

// A UDP collector on 127.0.0.1 with a port from the kernel; roomBytes asks
// for a receive buffer that holds every datagram of a case.
class Collector {
public:
    explicit Collector(int roomBytes = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (roomBytes > 0 &&
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &roomBytes, sizeof roomBytes) != 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &roomBytes, sizeof roomBytes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Collector() { close(fd_); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // Blocks until a datagram arrives (the test's TIMEOUT bounds it).
    std::string receive() {
        char buf[70000];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }
    void drain() {
        char buf[70000];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    // The texts (past the 18-byte header) of every datagram that has arrived.
    std::set<std::string> texts() {
        std::set<std::string> out;
        char buf[70000];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            if (n > 18) out.insert(std::string(buf + 18, static_cast<std::size_t>(n) - 18));
        }
        return out;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A fresh directory from mkdtemp, made the working directory for the test.
class TempCwd {
public:
    TempCwd() {
        char pattern[] = "/tmp/dlk-log-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        path_ = made;
        char old[4096];
        if (getcwd(old, sizeof old) != nullptr) old_ = old;
        if (chdir(path_.c_str()) != 0) std::abort();
    }
    ~TempCwd() {
        if (!old_.empty()) (void)chdir(old_.c_str());
        for (const std::string& name : files()) (void)unlink((path_ + "/" + name).c_str());
        (void)rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

private:
    std::string path_;
    std::string old_;
};

// Base name of this test program, as the log file names it.
inline std::string exeBaseName() {
    char link[4096];
    ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    if (n <= 0) return {};
    link[n] = '\0';
    std::string path = link;
    return path.substr(path.rfind('/') + 1);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Records every batch end the output thread reports; waits without a time
// limit of its own (the test's TIMEOUT bounds it).
class BatchWatcher {
public:
    BatchWatcher() { testing::setBatchObserver(&BatchWatcher::onBatch, this); }
    ~BatchWatcher() { testing::setBatchObserver(nullptr, nullptr); }

    void waitFor(std::uint32_t rdPos) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !ends_.empty() && ends_.back() >= rdPos; });
    }
    std::vector<std::uint32_t> ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }

private:
    static void onBatch(std::uint32_t rdPos, void* self) {
        auto* w = static_cast<BatchWatcher*>(self);
        std::lock_guard lock(w->mutex_);
        w->ends_.push_back(rdPos);
        w->cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::uint32_t> ends_;
};

// The messages a summary of repeated lines stands for: the counts it names
// ("... repeated N times", "... N times") and its "M others".
inline std::size_t summarisedCount(const std::string& line) {
    std::size_t total = 0;
    for (const char* lead : {" ... repeated ", " ... ", " and "}) {
        const std::size_t step = std::strlen(lead);
        for (std::size_t at = 0; (at = line.find(lead, at)) != std::string::npos; at += step) {
            const char* digits = line.c_str() + at + step;
            char* end = nullptr;
            const unsigned long n = std::strtoul(digits, &end, 10);
            if (end == digits || *end != ' ') continue;
            const std::string word(end + 1, std::strcspn(end + 1, " |\n"));
            if (word == "time" || word == "times" || word == "other" || word == "others")
                total += n;
        }
    }
    return total;
}

}  // namespace dlk::log::test
