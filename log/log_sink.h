// One output of the log service (console, file, UDP collector, or a test's
// own): the output thread hands every sink the same batch, in queue order,
// and each sink writes it in one go.
//
// - The output thread owns formatting and order: it builds every record's
//   line once; a sink only picks what it needs (the line, the record's text,
//   its level) and writes it.
// - A sink never throws and never reports to a logging caller: what it
//   could not write it counts, and the output thread collects the counts
//   with takeErrors after the batch.
// - Sinks run only on the output thread (or a test's or benchmark's thread
//   that drives batches itself), one batch at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "log/log_queue.h"

namespace dlk::log {

// Batches never cross a multiple of this count of records taken.
inline constexpr std::uint32_t kBatchRecords = 100;

// One record of a batch and its line (tagged form or the text alone).
struct SinkLine {
    const LogItem* item;
    std::size_t begin;  // where the line starts in SinkBatch::text
    std::size_t end;    // one past its last byte
};

// The records of one batch, oldest first. text holds every line back to
// back, so a sink that writes every line writes text as it stands.
struct SinkBatch {
    std::string_view text;
    std::span<const SinkLine> lines;
    // The count of records taken (g_LogRdPos) once the batch's last record
    // is taken; a batch whose last record ends on a multiple of
    // kBatchRecords is a full batch.
    std::uint32_t endPos = 0;

    std::string_view line(const SinkLine& l) const { return text.substr(l.begin, l.end - l.begin); }
    bool endsFullBatch() const { return endPos % kBatchRecords == 0 && !lines.empty(); }
};

// What a sink could not write since the last takeErrors.
struct SinkErrors {
    std::uint64_t linesLost = 0;  // lines not written (whole or in part)
    int lastErrno = 0;            // errno of the last failure, 0 for none
};

class Sink {
public:
    virtual ~Sink() = default;
    // Writes the batch; errors are counted, never thrown.
    virtual void write(const SinkBatch& batch) noexcept = 0;
    // Pushes out whatever the sink still buffers.
    virtual void flush() noexcept {}
    // The failures since the last call; resets them.
    virtual SinkErrors takeErrors() noexcept {
        SinkErrors e = errors_;
        errors_ = {};
        return e;
    }

protected:
    void countLost(std::uint64_t lines, int error) noexcept {
        errors_.linesLost += lines;
        if (error != 0) errors_.lastErrno = error;
    }

private:
    SinkErrors errors_;
};

}  // namespace dlk::log
