// UDP datagrams to a collector: a real socket bound to 127.0.0.1 port 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "Framework/libuvEngine/module_table.h"
#include "dlk_log.h"
#include "log/log_state.h"
#include "log/log_udp.h"
#include "tests/log/log_test_util.h"
#include "tests/support/test_host.h"

namespace {

using dlk::log::test::Collector;

using dlk::log::test::BatchWatcher;
using dlk::log::test::TempCwd;

// Sends log records to UDP sockets on loopback and checks the bytes that arrive. Records queued by
// the logging calls are turned into datagrams by the output thread that DLK_RunLogService starts,
// and these big-endian readers decode the 18-byte header of what the collector receives. The
// fixture initialises logging; a case then sets the destination and starts the service itself. Two
// cases leave the thread out and call the sender or the datagram builder directly.
std::uint32_t be32(const std::string& d, std::size_t at) {
    // Each byte is cast to uint8_t first because char may be signed; 0x80 would otherwise widen to
    // a negative value and set the upper bits.
    return (std::uint32_t(std::uint8_t(d[at])) << 24) |
           (std::uint32_t(std::uint8_t(d[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(d[at + 2])) << 8) | std::uint32_t(std::uint8_t(d[at + 3]));
}
std::uint16_t be16(const std::string& d, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint8_t(d[at]) << 8) | std::uint8_t(d[at + 1]));
}

// The address is passed as inet_addr returns it, already in network byte order, but the port in
// host order; a case below finds htons(port) in g_logAddr.
void pointCollector(std::uint16_t port) {
    LogConfigMsg msg{4, static_cast<int>(inet_addr("127.0.0.1")), port};
    UpgradLogConfigure(&msg);
}

class TheDatagrams : public ::testing::Test {
protected:
    void SetUp() override {
        dlk::testhost::reset();
        DLK_InitLOG("tag", 0, 1);
    }
    TempCwd dir_;
    Collector collector_;
};

TEST_F(TheDatagrams, CarryTheRecordInTheExactLayout) {
    pointCollector(collector_.port());
    BatchWatcher batches;
    timeval before{};
    gettimeofday(&before, nullptr);
    DLK_LogStrWithoutPrint(LOG_Devp, "0123456789");  // 10 bytes
    DLK_LogStrWithoutPrint(LOG_Info, "");            // no datagram, no sequence number
    DLK_LOG(LOG_Error, "[%s] - %s(%d):failed\n", "x.cpp", "fn", 7);
    DLK_RunLogService();

    std::string first = collector_.receive();
    ASSERT_EQ(first.size(), 28u);
    EXPECT_EQ(be16(first, 0), 0);
    EXPECT_EQ(be32(first, 2), static_cast<std::uint32_t>(getpid()));
    EXPECT_GE(be32(first, 6), static_cast<std::uint32_t>(before.tv_sec));
    EXPECT_LT(be32(first, 10), 1000000u);
    EXPECT_EQ(be32(first, 14), 0x80u);
    EXPECT_EQ(first.substr(18), "0123456789");

    std::string second = collector_.receive();
    EXPECT_EQ(be16(second, 0), 1);
    EXPECT_EQ(be32(second, 14), 0x2u);
    EXPECT_EQ(second.substr(18), "[x.cpp] - fn(7):failed\n");  // the text, not the line
    // The datagram can arrive before the output thread has finished its batch, so the sequence
    // counter is read only after this wait. The position counts all three records, the empty one
    // included, while the counter stands at 2.
    batches.waitFor(3);
    EXPECT_EQ(dlk::log::testing::nextDatagramSeq(), 2);
}

TEST_F(TheDatagrams, StopWhileTheWifiStatusIsNotZeroAndAfterTheCollectorIsRemoved) {
    pointCollector(collector_.port());
    BatchWatcher batches;
    DLK_RunLogService();
    dlk::bus::g_WifiConnStatus = 1;
    DLK_LogStrWithoutPrint(LOG_Info, "not sent\n");
    // The record must be consumed while the status is still 1; clearing it earlier could let this
    // record out too.
    batches.waitFor(1);
    dlk::bus::g_WifiConnStatus = 0;
    DLK_LogStrWithoutPrint(LOG_Info, "sent\n");
    EXPECT_EQ(collector_.receive().substr(18), "sent\n");
    batches.waitFor(2);

    LogConfigMsg off{4, 0, 0};
    UpgradLogConfigure(&off);
    EXPECT_EQ(dlk::log::udpSocket(), -1);
    sockaddr_in zero{};
    EXPECT_EQ(std::memcmp(&g_logAddr, &zero, sizeof zero), 0);
    // Off again with nothing open: still off, still zero.
    UpgradLogConfigure(&off);
    EXPECT_EQ(dlk::log::udpSocket(), -1);

    // A new collector takes over at once; nothing reaches the old one.
    Collector other;
    pointCollector(other.port());
    DLK_LogStrWithoutPrint(LOG_Info, "to the new one\n");
    std::string got = other.receive();
    // Numbering carries on across a change of collector: "sent" took 0 and the record held back by
    // the status took none, so this one is 1.
    EXPECT_EQ(be16(got, 0), 1);
    EXPECT_EQ(got.substr(18), "to the new one\n");
    EXPECT_EQ(g_logAddr.sin_port, htons(other.port()));
    EXPECT_EQ(g_logAddr.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(g_logAddr.sin_family, AF_INET);
}

TEST_F(TheDatagrams, GoToBasePortPlusModuleIdFromTheConfiguration) {
    dlk::bus::g_LibuvDBusParam.modId = 3;
    dlk::testhost::setBool("Global.Log.LogToUDPServer.Enable", true);
    // The module id is added back to this base: with port 40000 and module id 3 the base is 39997,
    // and the datagrams go to 40000.
    dlk::testhost::setInt("Global.Log.LogToUDPServer.UdpBasePort", collector_.port() - 3);
    dlk::testhost::setString("Global.Log.LogToUDPServer.UdpServerIp", std::string("127.0.0.1"));
    DLK_InitLOG("tag", 0, 1);
    DLK_RunLogService();
    // The first datagram is start-up's own message about the collector.
    std::string first = collector_.receive();
    EXPECT_NE(first.find("UDP Ipaddr = 127.0.0.1, port = " + std::to_string(collector_.port())),
              std::string::npos);
    EXPECT_EQ(be32(first, 14), static_cast<std::uint32_t>(LOG_Debug));
}

TEST_F(TheDatagrams, KeepTheirShapeWhileTheCollectorIsReplacedConcurrently) {
    Collector other;
    pointCollector(collector_.port());
    BatchWatcher batches;
    DLK_RunLogService();
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        for (int i = 0; !done.load(); ++i) {
            pointCollector(i % 2 == 0 ? other.port() : collector_.port());
            if (i % 7 == 0) {
                LogConfigMsg off{4, 0, 0};
                UpgradLogConfigure(&off);
            }
        }
    });
    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i) DLK_LogStrWithoutPrint(LOG_Info, "payload of a datagram\n");
    // Batch positions count records taken off the queue, sent or not, so this wait ends even
    // though the switcher turns the collector off now and then.
    batches.waitFor(kRecords);
    done = true;
    switcher.join();
    // Every datagram that arrived anywhere is whole.
    for (Collector* c : {&collector_, &other}) {
        for (;;) {
            // The buffer is larger than the expected 40 bytes, so an overlong datagram would show
            // in the length instead of being cut to fit.
            char buf[256];
            ssize_t n = recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            ASSERT_EQ(n, 18 + 22);
            EXPECT_EQ(std::string(buf + 18, 22), "payload of a datagram\n");
        }
    }
}

TEST_F(TheDatagrams, NumberWrapsAfter65536) {
    pointCollector(collector_.port());
    dlk::log::DatagramSender sender;
    dlk::log::LogItem* item = dlk::log::allocItem(1);
    item->pText[0] = 'x';
    for (int i = 0; i < 65536; ++i) {
        sender.send(*item, 1);
        // Emptying the socket at intervals keeps its receive buffer from filling up during the
        // long run.
        if (i % 1000 == 0) collector_.drain();
    }
    // The 65536 sends carried the numbers 0 to 65535, so the 16-bit counter is back at 0.
    EXPECT_EQ(sender.nextSeq(), 0);
    // Leftover datagrams must go first, or receive would return one of them instead of the one
    // sent next.
    collector_.drain();
    sender.send(*item, 1);
    EXPECT_EQ(be16(collector_.receive(), 0), 0);
    dlk::log::freeItem(item);
}

TEST(ADatagram, IsEighteenBytesOfBigEndianHeaderAndTheText) {
    dlk::log::LogItem* item = dlk::log::allocItem(3);
    std::memcpy(item->pText, "abc", 3);
    item->level = static_cast<int>(0xFFFFFFFFu);
    item->tv.tv_sec = 0x112233445566;  // only the low 32 bits travel
    item->tv.tv_usec = 999999;
    std::string d;
    dlk::log::buildDatagram(d, 0xBEEF, 0x01020304, *item);
    // In order: sequence number, process id, seconds, microseconds and level, then the text. The
    // seconds 0x112233445566 are cut to 33 44 55 66, and 999999 becomes 00 0F 42 3F.
    const unsigned char expected[] = {0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x33,
                                      0x44, 0x55, 0x66, 0x00, 0x0F, 0x42, 0x3F,
                                      0xFF, 0xFF, 0xFF, 0xFF, 'a',  'b',  'c'};
    EXPECT_EQ(d, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    dlk::log::freeItem(item);
}

}  // namespace
