#include "log/log_file_sink.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "log/log_file.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

// Writes the batch's lines [first, last) whole; lines the file could not
// take are counted.
void writeLines(FileSink& sink, const SinkBatch& batch, std::size_t first, std::size_t last,
                std::vector<std::size_t>& ends) {
    if (first >= last) return;
    const std::size_t begin = batch.lines[first].begin;
    ends.clear();
    for (std::size_t i = first; i < last; ++i) ends.push_back(batch.lines[i].end - begin);
    std::size_t written =
        writeLogLines(batch.text.substr(begin, batch.lines[last - 1].end - begin), ends);
    if (written < ends.size()) sink.lost(ends.size() - written, errno);
}

}  // namespace

void FileSink::write(const SinkBatch& batch) noexcept {
    std::lock_guard fileLock(g_logFileLock);
    retryLogFile();
    const bool fileOn = g_bEnLogToFile.load(std::memory_order_relaxed) != 0;
    if (!fileOn || batch.lines.empty()) return;
    if (g_LogProcessInfo.pLogFile == nullptr) {
        // A restart whose fresh file could not be made yet: counted, and
        // told once the file is back.
        if (logFileReopenPending()) {
            countLinesNotWritten(batch.lines.size(), ENOSPC);
            lost(batch.lines.size(), ENOSPC);
        }
        return;
    }
    try {
        const std::size_t count = batch.lines.size();
        std::size_t restartAt = count;
        if (batch.endsFullBatch()) {
            const SinkLine& last = batch.lines.back();
            // The size as if every earlier line of the batch were written.
            long size = logFileSize();
            if (size >= 0) size += static_cast<long>(last.begin - batch.lines.front().begin);
            if (size > kLogFileLimit) restartAt = count - 1;
        }
        writeLines(*this, batch, 0, restartAt, ends_);
        if (restartAt < count) {
            restartLogFile();
            if (g_LogProcessInfo.pLogFile != nullptr) {
                writeLines(*this, batch, restartAt, count, ends_);
            } else {
                countLinesNotWritten(count - restartAt, ENOSPC);
                lost(count - restartAt, ENOSPC);
            }
        }
    } catch (...) {
        // No room for the line ends: the batch is lost for the file only.
        lost(batch.lines.size(), ENOMEM);
    }
}

void FileSink::flush() noexcept {
    std::lock_guard fileLock(g_logFileLock);
    flushLogFile();
}

}  // namespace dlk::log
