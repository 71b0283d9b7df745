// The log output thread: the only consumer of the log queue.
//
// A batch starts every millisecond while records wait: the thread takes what
// is queued and writes one batch, records in queue order, up to the next
// multiple of 100 of g_LogRdPos or to the last record taken, whichever comes
// first. The thread builds every record's line once and hands the batch to
// each sink in turn (log_sink.h): the console (log_console_sink.h), the UDP
// collector (log_udp_sink.h) and the log file (log_file_sink.h), each
// writing the whole batch at once. Then the thread pauses until one
// millisecond after the batch began. The output is written without holding
// anything a producer needs, so no producer ever waits for it.
//
// At the end of the process the queue is drained: at normal exit (atexit),
// on SIGTERM when the module left it at its default action, and when the bus
// connection is lost. A drain ends at the process's exit budget
// (common/exit_budget.h, 2 s shared with the bus's flush), so a sink that
// blocks cannot hold the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/log_line.h"
#include "log/log_queue.h"
#include "log/log_sink.h"

namespace dlk::log {

// Starts the output thread once per process; later calls do nothing. The
// first call also installs the exit drain (atexit) and, when SIGTERM has its
// default action, a handler that only wakes the thread; the thread drains
// and then ends the process with SIGTERM's default action.
void startOutputThread() noexcept;

// Asks the output thread to write everything queued now and waits until it
// has, at most until the exit budget's deadline (which the first call fixes). Returns at once on
// the output thread itself, in a child process that has no output thread, or before the thread
// runs.
void drainLogQueue() noexcept;

// The output thread's writer: builds the lines of a batch and hands it to
// every sink. Exposed for tests and benchmarks, which drive batches on
// their own thread.
class OutputWriter {
public:
    // The console, UDP and file sinks, in that order.
    OutputWriter();
    // The given sinks, in that order; they outlive the writer.
    explicit OutputWriter(std::vector<Sink*> sinks);
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Writes one batch from the chain (oldest first): up to the next
    // multiple of kBatchRecords of g_LogRdPos or the chain's end. Frees the
    // records written and returns the rest of the chain.
    LogItem* writeBatch(LogItem* chain);

    // Flushes every sink.
    void flush();

    // Lines the sinks dropped at the exit budget's deadline since the last
    // call (a console that did not take them in time); resets the count.
    std::uint64_t takeLostAtDeadline();

private:
    std::unique_ptr<Sink> console_;
    std::unique_ptr<Sink> udp_;
    std::unique_ptr<Sink> file_;
    std::vector<Sink*> sinks_;
    std::string line_;
    std::string text_;
    std::vector<SinkLine> lines_;
    LocalTimeCache clock_;
    std::uint64_t lostAtDeadline_ = 0;
};

}  // namespace dlk::log
