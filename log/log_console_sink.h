// The console sink: standard output, coloured by level (log_line.h).
//
// A record whose bPrinted is set is not written here. The batch's console
// bytes go out in one write; whatever the module itself left in its stdout
// stream is flushed first, so its lines and the log's keep their order.
// Write errors (a console pipe without reader) are counted, never raised:
// SIGPIPE is blocked on the output thread.
#pragma once

#include <string>

#include "log/log_sink.h"

namespace dlk::log {

class ConsoleSink final : public Sink {
public:
    ConsoleSink();
    void write(const SinkBatch& batch) noexcept override;

private:
    std::string bytes_;
};

}  // namespace dlk::log
