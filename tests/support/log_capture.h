// The library's log lines as a test sees them, in one of two places:
//  - queued: taken straight off the log queue, in tests where no output
//    thread runs (takeQueued, drainLog, LogCapture); each record keeps its
//    level and flags;
//  - on the console: standard output, where the output thread writes, sent
//    into a file (ConsoleCapture), in tests that run the whole log service.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dlk_log.h"
#include "log/log_queue.h"
#include "log/log_state.h"
#include "log/log_testing.h"

namespace dlk::test {

struct LogRecord {
    int level;
    int bTagged;
    int bPrinted;
    std::string text;
};

// Every record queued so far, oldest first, taken off the queue.
inline std::vector<LogRecord> takeQueued() {
    std::vector<LogRecord> out;
    dlk::log::LogItem* item = dlk::log::takeAll();
    while (item != nullptr) {
        dlk::log::LogItem* next = item->pNext;
        out.push_back(
            {item->level, item->bTagged, item->bPrinted, std::string(item->pText, item->textLen)});
        dlk::log::freeItem(item);
        item = next;
    }
    return out;
}

// Turns the gate on for every level, so every message of the library queues.
inline void enableLogCapture() {
    dlk::log::g_bEnableLog.store(1);
    dlk::log::g_iMinLevel.store(-1);
}

// takeQueued(), with the count of repeated library lines started afresh, so
// that every call's line is seen.
inline std::vector<LogRecord> drainLogRecords() {
    dlk::log::testing::forgetRepeats();
    return takeQueued();
}

// The texts of drainLogRecords().
inline std::vector<std::string> drainLog() {
    std::vector<std::string> out;
    for (auto& r : drainLogRecords()) out.push_back(std::move(r.text));
    return out;
}

// The level of the first record whose text holds needle; -1 when none does.
inline int levelOf(const std::vector<LogRecord>& records, const std::string& needle) {
    for (const auto& r : records)
        if (r.text.find(needle) != std::string::npos) return r.level;
    return -1;
}

inline bool anyContains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// The queued records of a whole test, kept as they are taken, for a test
// that asks more than once. Opens the gate for every level through the
// exported calls.
class LogCapture {
public:
    LogCapture() {
        DLK_EnableLogOut();
        DLK_EnableLogLevel(LOG_All, 1);
    }
    // Every record so far, oldest first.
    const std::vector<std::string>& lines() {
        for (LogRecord& r : takeQueued()) {
            texts_.push_back(r.text);
            records_.push_back(std::move(r));
        }
        return texts_;
    }
    int count(const std::string& part) {
        int n = 0;
        for (const auto& line : lines()) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // Level-filtered: records of this level containing part.
    int count(int level, const std::string& part) {
        lines();
        int n = 0;
        for (const LogRecord& r : records_)
            n += (r.level == level && r.text.find(part) != std::string::npos) ? 1 : 0;
        return n;
    }

private:
    std::vector<LogRecord> records_;
    std::vector<std::string> texts_;
};

// Standard output sent into a file until stop(): a file of its own, removed
// at the end, or the one named.
class ConsoleCapture {
public:
    ConsoleCapture() : own_(true) {
        char pattern[] = "/tmp/dlk-log-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) std::abort();
        path_ = pattern;
        redirect(fd);
    }
    explicit ConsoleCapture(std::string path) : path_(std::move(path)) {
        redirect(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }
    ~ConsoleCapture() {
        stop();
        if (own_) unlink(path_.c_str());
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Gives the console back (gtest reports there; call it before
    // asserting) and returns what was written.
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return text();
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    int count(const std::string& needle) const {
        const std::string t = text();
        int n = 0;
        for (std::size_t pos = t.find(needle); pos != std::string::npos;
             pos = t.find(needle, pos + needle.size())) {
            ++n;
        }
        return n;
    }
    // Waits until needle was written (the output thread is asynchronous);
    // false when it was not within waitMs.
    bool waitFor(const std::string& needle, int waitMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void redirect(int fd) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }

    std::string path_;
    bool own_ = false;
    int saved_ = -1;
};

}  // namespace dlk::test
