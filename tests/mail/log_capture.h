// The library's log lines of one test, taken straight from the log queue
// (no output thread runs in these tests).
#pragma once

#include <string>
#include <vector>

#include "log/log_queue.h"
#include "log/log_state.h"
#include "log/log_testing.h"

namespace dlk::test {

// Turns the gate on for every level, so every message of the library queues.
inline void enableLogCapture() {
    dlk::log::g_bEnableLog.store(1);
    dlk::log::g_iMinLevel.store(-1);
}

struct LogRecord {
    int level;
    std::string text;
};

// Every record queued since the last call, oldest first. The count of
// repeated library lines starts afresh, so every call's line is seen.
inline std::vector<LogRecord> drainLogRecords() {
    dlk::log::testing::forgetRepeats();
    std::vector<LogRecord> out;
    dlk::log::LogItem* item = dlk::log::takeAll();
    while (item != nullptr) {
        dlk::log::LogItem* next = item->pNext;
        out.push_back({item->level, std::string(item->pText, item->textLen)});
        dlk::log::freeItem(item);
        item = next;
    }
    return out;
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

}  // namespace dlk::test
