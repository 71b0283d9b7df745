// The UDP sink: one datagram per record with a non-empty text, while a
// collector is set and the Wi-Fi status is 0 (log_udp.h has the datagram
// and the collector's {socket, address} pair). The batch's datagrams go out
// together; one that cannot be sent is counted and the rest still go.
#pragma once

#include "log/log_sink.h"
#include "log/log_udp.h"

namespace dlk::log {

class UdpSink final : public Sink {
public:
    void write(const SinkBatch& batch) noexcept override;

private:
    DatagramSender sender_;
};

}  // namespace dlk::log
