// The file sink: the process's log file (log_file.h), size-limited.
//
// Every line of the batch is written, in one write, while file output is on
// (g_bEnLogToFile) and a file is open; a write that the disk cuts short
// leaves only whole lines, and the lines that did not fit are counted and
// told in the file once it takes lines again (log_file.h). On a full batch (its last record
// ends on a multiple of 100 records taken) the file's size is read before
// that last record is written, as if every earlier line of the batch were
// already on disk; above kLogFileLimit the earlier lines are written, the
// file restarts, and the last record becomes the first line of the fresh
// file. A file restart that failed is retried at the start of each batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "log/log_sink.h"

namespace dlk::log {

class FileSink final : public Sink {
public:
    void write(const SinkBatch& batch) noexcept override;
    void flush() noexcept override;
    void lost(std::uint64_t lines, int error) noexcept { countLost(lines, error); }

private:
    std::vector<std::size_t> ends_;  // the line ends of one write, reused
};

}  // namespace dlk::log
