/*
 * Serialises log records into binary datagrams and sends them in batches to a collector. One mutex
 * covers the socket and the exported address, and both the functions that change them and the send
 * loop take it; the batch buffers belong to the sender and are filled without it. A batch passes
 * through begin, add and flush in that order: add appends to one string and notes where the
 * datagram ends, and flush cuts the string at those offsets for sendmmsg.
 */
#include "log/log_udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "dlk_bus.h"
#include "dlk_log.h"

// The collector's address (exported data, declared in dlk_log.h).
struct sockaddr_in g_logAddr = {};

namespace dlk::log {

namespace {

constinit std::mutex g_udpLock;
int g_logSock = -1;  // guarded by g_udpLock

// The caller holds g_udpLock. Going back to -1 keeps a second call from closing a descriptor
// number that the process may have reused since.
void closeSocketLocked() {
    if (g_logSock != -1) {
        ::close(g_logSock);
        g_logSock = -1;
    }
}

// Shifts instead of copying memory, so the result does not depend on the CPU's byte order: 0x1234
// is appended as 0x12, 0x34.
void putBe16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void putBe32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

}  // namespace

void buildDatagram(std::string& out, std::uint16_t seq, int pid, const LogItem& item) {
    out.clear();
    appendDatagram(out, seq, pid, item);
}

void appendDatagram(std::string& out, std::uint16_t seq, int pid, const LogItem& item) {
    // Reserving first means that a failed allocation leaves out unchanged and the appends below
    // need no more memory. A text of 5 bytes adds 2 + 4 * 4 + 5 = 23 bytes.
    out.reserve(out.size() + kDatagramHeader + item.textLen);
    putBe16(out, seq);
    putBe32(out, static_cast<std::uint32_t>(pid));
    putBe32(out, static_cast<std::uint32_t>(item.tv.tv_sec));
    putBe32(out, static_cast<std::uint32_t>(item.tv.tv_usec));
    putBe32(out, static_cast<std::uint32_t>(item.level));
    out.append(item.pText, item.textLen);
}

void udpClear() noexcept {
    std::lock_guard lock(g_udpLock);
    std::memset(&g_logAddr, 0, sizeof g_logAddr);
    closeSocketLocked();
}

void udpCloseSocket() noexcept {
    std::lock_guard lock(g_udpLock);
    closeSocketLocked();
}

void udpZeroAddress() noexcept {
    std::lock_guard lock(g_udpLock);
    std::memset(&g_logAddr, 0, sizeof g_logAddr);
}

void udpSetTarget(std::uint32_t addrNetworkOrder, std::uint16_t portNetworkOrder) noexcept {
    std::lock_guard lock(g_udpLock);
    closeSocketLocked();
    std::memset(&g_logAddr, 0, sizeof g_logAddr);
    g_logAddr.sin_family = AF_INET;
    g_logAddr.sin_port = portNetworkOrder;
    g_logAddr.sin_addr.s_addr = addrNetworkOrder;
    g_logSock = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (g_logSock < 0) g_logSock = -1;
}

int udpSocket() noexcept {
    std::lock_guard lock(g_udpLock);
    return g_logSock;
}

void DatagramSender::begin() {
    buffer_.clear();
    ends_.clear();
    open_ = udpSocket() != -1;
}

void DatagramSender::add(const LogItem& item, int pid) {
    // open_ is the state seen by begin, so a socket opened in mid-batch serves from the next batch
    // on.
    if (!open_ || item.textLen == 0 || GetCurrWIFIConnStatus() != 0) return;
    std::size_t before = buffer_.size();
    try {
        appendDatagram(buffer_, sendSeq_, pid, item);
        // If this throws, the datagram's bytes are already in buffer_ without an end offset; the
        // resize below removes them, so they cannot become part of the next datagram.
        ends_.push_back(buffer_.size());
    } catch (const std::bad_alloc&) {
        buffer_.resize(before);  // no datagram, and the sequence number stays
        return;
    }
    // Wraps from 65535 to 0.
    ++sendSeq_;
}

std::size_t DatagramSender::flush(int& error) {
    if (ends_.empty()) return 0;
    std::size_t skipped = 0;
    constexpr std::size_t kMost = 128;
    mmsghdr msgs[kMost];
    iovec iov[kMost];
    std::lock_guard lock(g_udpLock);
    if (g_logSock != -1) {
        std::size_t start = 0;
        // Groups of at most 128: 300 datagrams go as 128, 128 and 44. start carries over between
        // groups because ends_ holds offsets into the whole buffer.
        for (std::size_t first = 0; first < ends_.size();) {
            std::size_t count = 0;
            for (; count < kMost && first + count < ends_.size(); ++count) {
                std::size_t end = ends_[first + count];
                iov[count].iov_base = buffer_.data() + start;
                iov[count].iov_len = end - start;
                start = end;
                std::memset(&msgs[count], 0, sizeof msgs[count]);
                msgs[count].msg_hdr.msg_name = &g_logAddr;
                msgs[count].msg_hdr.msg_namelen = sizeof g_logAddr;
                msgs[count].msg_hdr.msg_iov = &iov[count];
                msgs[count].msg_hdr.msg_iovlen = 1;
            }
            // A datagram that cannot be sent is skipped; the rest still go.
            std::size_t done = 0;
            while (done < count) {
                // sendmmsg returns an error only when the first datagram of the call fails; after
                // a partial send, the next call begins at the one that stopped it. The failure
                // branch therefore drops exactly msgs[done].
                int n = ::sendmmsg(g_logSock, msgs + done, static_cast<unsigned>(count - done), 0);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    error = n < 0 ? errno : EIO;
                    ++skipped;
                    ++done;
                }
            }
            first += count;
        }
    }
    // A huge text leaves no huge buffer behind.
    if (buffer_.capacity() > (1u << 20)) std::string().swap(buffer_);
    buffer_.clear();
    ends_.clear();
    return skipped;
}

}  // namespace dlk::log
