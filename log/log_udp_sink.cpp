/*
 * Hands each batch of log lines to the datagram sender, reports skipped datagrams with the last
 * errno, and publishes the next sequence number for the testing accessor.
 */
#include "log/log_udp_sink.h"

#include <atomic>

#include "log/log_state.h"
#include "log/log_testing.h"

namespace dlk::log {

namespace {
constinit std::atomic<std::uint16_t> g_seqSeen{0};
}  // namespace

void UdpSink::write(const SinkBatch& batch) noexcept {
    try {
        sender_.begin();
        for (const SinkLine& l : batch.lines) sender_.add(*l.item, g_LogProcessInfo.pid);
        int error = 0;
        if (std::size_t skipped = sender_.flush(error); skipped != 0) countLost(skipped, error);
    } catch (...) {
        // The batch's datagrams are lost for UDP only.
    }
    // Also reached after an exception, so numbers used before it are still published.
    g_seqSeen.store(sender_.nextSeq(), std::memory_order_relaxed);
}

namespace testing {

std::uint16_t nextDatagramSeq() noexcept { return g_seqSeen.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dlk::log
