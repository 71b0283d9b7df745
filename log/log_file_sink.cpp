#include "log/log_file_sink.h"

#include <mutex>

#include "log/log_file.h"
#include "log/log_state.h"

namespace dlk::log {

void FileSink::write(const SinkBatch& batch) noexcept {
    std::lock_guard fileLock(g_logFileLock);
    retryLogFile();
    std::string_view text = batch.text;
    const bool fileOn = g_bEnLogToFile.load(std::memory_order_relaxed) != 0;
    if (batch.endsFullBatch()) {
        const SinkLine& last = batch.lines.back();
        // The size as if every earlier line of the batch were written.
        long size = logFileSize();
        if (size >= 0) size += static_cast<long>(last.begin);
        if (fileOn && g_LogProcessInfo.pLogFile != nullptr && size > kLogFileLimit) {
            (void)writeLogBytes(text.data(), last.begin);
            restartLogFile();
            text.remove_prefix(last.begin);
        }
    }
    if (fileOn && g_LogProcessInfo.pLogFile != nullptr && !text.empty()) {
        (void)writeLogBytes(text.data(), text.size());
    }
}

void FileSink::flush() noexcept {
    std::lock_guard fileLock(g_logFileLock);
    flushLogFile();
}

}  // namespace dlk::log
