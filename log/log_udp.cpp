#include "log/log_udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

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

void closeSocketLocked() {
    if (g_logSock != -1) {
        ::close(g_logSock);
        g_logSock = -1;
    }
}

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
    out.reserve(kDatagramHeader + item.textLen);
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

void DatagramSender::send(const LogItem& item, int pid) {
    if (item.textLen == 0) return;
    std::lock_guard lock(g_udpLock);
    if (g_logSock == -1 || GetCurrWIFIConnStatus() != 0) return;
    try {
        buildDatagram(buffer_, sendSeq_, pid, item);
    } catch (const std::bad_alloc&) {
        return;  // no datagram, and the sequence number stays
    }
    ++sendSeq_;
    (void)::sendto(g_logSock, buffer_.data(), buffer_.size(), 0,
                   reinterpret_cast<const sockaddr*>(&g_logAddr), sizeof g_logAddr);
    // A huge text leaves no huge buffer behind.
    if (buffer_.capacity() > 65536) std::string().swap(buffer_);
}

}  // namespace dlk::log
