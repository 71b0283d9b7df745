// A child process driven over its stdin and read line by line from its
// stdout: the test module program and the foreign peer both run this way.
// Lines that are not answers (the module's console log) are kept too, so a
// test can look for a log line.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/emulator.h"

namespace dlk::testing {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& program,
                          const std::vector<std::string>& env = {}) {
        const std::vector<std::string> argv = targetCommand(program);
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~ChildProcess() {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void send(const std::string& line) {
        std::string l = line + "\n";
        const char* p = l.data();
        size_t left = l.size();
        while (left > 0) {
            ssize_t n = write(toChild_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    // The next line that starts with `prefix` (other lines are kept in the
    // log), or nullopt when the child ends or nothing comes for `waitMs`.
    std::optional<std::string> expect(const std::string& prefix, int waitMs = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            while (!lines_.empty()) {
                std::string l = std::move(lines_.front());
                lines_.pop_front();
                log_.push_back(l);
                if (l.rfind(prefix, 0) == 0) return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return {};
        }
    }

    // Waits for a line containing `text` (a log line, say); true when seen.
    bool waitFor(const std::string& text, int waitMs = 20000) {
        if (sawLine(text)) return true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            while (!lines_.empty()) {
                std::string l = std::move(lines_.front());
                lines_.pop_front();
                log_.push_back(l);
                if (l.find(text) != std::string::npos) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return false;
        }
    }

    // Sends `line` and returns the answer starting with `prefix`
    // ("<nothing>" when none came).
    std::string ask(const std::string& line, const std::string& prefix) {
        send(line);
        return expect(prefix).value_or("<nothing>");
    }

    // True when some line read so far contains `text`.
    bool sawLine(const std::string& text) const {
        for (const std::string& l : log_) {
            if (l.find(text) != std::string::npos) return true;
        }
        for (const std::string& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int countLines(const std::string& text) const {
        int n = 0;
        for (const std::string& l : log_) n += l.find(text) != std::string::npos ? 1 : 0;
        for (const std::string& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    pid_t pid() const { return pid_; }

    // Waits up to waitMs for the child to end; its wait status, or nullopt
    // while it still runs.
    std::optional<int> waitExit(int waitMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // What it wrote last may still be in the pipe.
                while (readMore(100)) {
                }
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return {};
            // Keeps reading, so a child writing its last lines never blocks.
            if (!readMore(10)) usleep(10000);
        }
    }

private:
    bool readMore(int waitMs) {
        pollfd pfd{fromChild_, POLLIN, 0};
        if (poll(&pfd, 1, waitMs) <= 0) return false;
        char buf[65536];
        ssize_t n = read(fromChild_, buf, sizeof buf);
        if (n <= 0) return false;
        partial_.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, pos));
            partial_.erase(0, pos + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string partial_;
    std::deque<std::string> lines_;
    std::vector<std::string> log_;
};

}  // namespace dlk::testing
