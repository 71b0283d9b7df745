// The library's log lines of one test, taken straight from the log queue
// (no output thread runs in these tests).
#pragma once

#include <string>
#include <vector>

#include "log/log_queue.h"
#include "log/log_state.h"

namespace dlk::test {

// Turns the gate on for every level, so every message of the library queues.
inline void enableLogCapture() {
    dlk::log::g_bEnableLog.store(1);
    dlk::log::g_iMinLevel.store(-1);
}

// Every record queued since the last call, oldest first.
inline std::vector<std::string> drainLog() {
    std::vector<std::string> out;
    dlk::log::LogItem* item = dlk::log::takeAll();
    while (item != nullptr) {
        dlk::log::LogItem* next = item->pNext;
        out.emplace_back(item->pText, item->textLen);
        dlk::log::freeItem(item);
        item = next;
    }
    return out;
}

inline bool anyContains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace dlk::test
