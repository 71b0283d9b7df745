// The log output thread: the only consumer of the log queue.
//
// A batch starts every millisecond while records wait: the thread takes what
// is queued and writes one batch, records in queue order, up to the next
// multiple of 100 of g_LogRdPos or to the last record taken, whichever comes
// first. For each record: the console line (unless bPrinted), one UDP
// datagram, the file line; each sink then gets the whole batch at once (one
// console write, one sendmmsg, one file write). On the record that ends a
// full batch the file's size is read before the record is written, and a
// file above 1 MiB - 1 byte is restarted first. Then the thread pauses until
// one millisecond after the batch began. The output is written without
// holding anything a producer needs, so no producer ever waits for it.
//
// At the end of the process the queue is drained: at normal exit (atexit),
// on SIGTERM when the module left it at its default action, and when the bus
// connection is lost. A drain is bounded to about 2 s, so a sink that blocks
// cannot hold the process.
#pragma once

#include <cstdint>

#include "log/log_queue.h"

namespace dlk::log {

// Starts the output thread once per process; later calls do nothing. The
// first call also installs the exit drain (atexit) and, when SIGTERM has its
// default action, a handler that only wakes the thread; the thread drains
// and then ends the process with SIGTERM's default action.
void startOutputThread() noexcept;

// Asks the output thread to write everything queued now and waits until it
// has, at most about 2 s. Returns at once on the output thread itself, in a
// child process that has no output thread, or before the thread runs.
void drainLogQueue() noexcept;

// The output thread's writer; exposed for tests and benchmarks, which drive
// batches on their own thread.
class OutputWriter;
OutputWriter* newOutputWriter();

// Writes one batch from the chain (oldest first) and returns the rest.
// fileWritten tells whether the file got a line.
LogItem* writeBatch(OutputWriter& writer, LogItem* chain, bool& fileWritten);

}  // namespace dlk::log
