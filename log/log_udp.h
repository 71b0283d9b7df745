// The UDP log collector: the {socket, address} pair and the datagram.
//
// The pair is changed by DLK_InitLOG and by log-control messages on other
// threads while the output thread sends. Every change and every send holds
// one small mutex, so a datagram always goes out through a socket with the
// address that was set together with it, and a socket is closed only when no
// send can be using it. Producers never take this mutex.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log/log_queue.h"

namespace dlk::log {

// Size of the datagram header: sequence, pid, seconds, microseconds, level.
inline constexpr std::size_t kDatagramHeader = 18;

// Replaces out with the datagram of a record: every integer big-endian,
// packed, then the text without its NUL (18 + textLen bytes).
void buildDatagram(std::string& out, std::uint16_t seq, int pid, const LogItem& item);
// The same datagram appended to out.
void appendDatagram(std::string& out, std::uint16_t seq, int pid, const LogItem& item);

// Closes the socket (if open) and zeroes the address: UDP output off.
void udpClear() noexcept;
// Closes the socket if open; the address stays as it is.
void udpCloseSocket() noexcept;
// Zeroes the address; the socket stays as it is.
void udpZeroAddress() noexcept;
// Closes the old socket (if open), sets the address (both in network byte
// order) and opens a new socket. A socket failure leaves UDP output off.
void udpSetTarget(std::uint32_t addrNetworkOrder, std::uint16_t portNetworkOrder) noexcept;

// The current socket, -1 when UDP output is off.
int udpSocket() noexcept;

// The output thread's sender: owns the sequence number and the buffers of a
// batch's datagrams, which go out together (sendmmsg).
class DatagramSender {
public:
    // Starts a batch: datagrams are built only while a socket is open.
    void begin();

    // Builds the record's datagram when a socket is open, the Wi-Fi status
    // is 0 and the text is non-empty; the sequence number advances once per
    // datagram built.
    void add(const LogItem& item, int pid);

    // Sends the batch's datagrams through the socket that is current now,
    // to the address set with it. A datagram that cannot be sent is skipped
    // (the rest still go); the result is how many were skipped, with the
    // errno of the last failure in error.
    std::size_t flush(int& error);

    // begin, add, flush for one record.
    void send(const LogItem& item, int pid) {
        begin();
        add(item, pid);
        int error = 0;
        (void)flush(error);
    }

    std::uint16_t nextSeq() const { return sendSeq_; }

private:
    std::uint16_t sendSeq_ = 0;
    bool open_ = false;
    std::string buffer_;             // the batch's datagrams back to back
    std::vector<std::size_t> ends_;  // where each datagram ends in buffer_
};

}  // namespace dlk::log
