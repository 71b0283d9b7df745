// The log output thread: the only consumer of the log queue.
//
// Each turn it takes what is queued and writes one batch: records in queue
// order, up to the next multiple of 100 of g_LogRdPos or to the last record
// taken, whichever comes first. For each record: the console (unless
// bPrinted), one UDP datagram, the log file. On the record that ends a full
// batch the file's size is read before the record is written, and a file
// above 1 MiB - 1 byte is emptied first. Then the thread sleeps 1 ms and
// flushes the console and the file. The output is written without holding
// anything a producer needs, so no producer ever waits for it.
#pragma once

#include <cstdint>

#include "log/log_queue.h"

namespace dlk::log {

// Starts the output thread once per process; later calls do nothing.
void startOutputThread() noexcept;

// The output thread's writer; exposed for tests and benchmarks, which drive
// batches on their own thread.
class OutputWriter;

// Writes one batch from the chain (oldest first) and returns the rest.
// fileWritten tells whether the file got a line.
LogItem* writeBatch(OutputWriter& writer, LogItem* chain, bool& fileWritten);

}  // namespace dlk::log
