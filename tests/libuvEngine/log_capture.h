// Captures this process's console output (where the log output thread
// writes) into a file, so a test can wait for and count log lines.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace dlk::testing {

class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/dlk-log-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        fflush(stdout);
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~LogCapture() {
        stop();
        unlink(path_.c_str());
    }
    // Gives the console back (gtest reports there): call before asserting.
    void stop() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int count(const std::string& needle) const {
        const std::string t = text();
        int n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos;
             pos = t.find(needle, pos + needle.size())) {
            ++n;
        }
        return n;
    }
    // Waits until `needle` was written (the output thread is asynchronous).
    bool waitFor(const std::string& needle, int waitMs = 20000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace dlk::testing
