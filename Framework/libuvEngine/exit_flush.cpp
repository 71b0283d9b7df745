#include "Framework/libuvEngine/exit_flush.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "common/exit_budget.h"
#include "common/library_log.h"
#include "common/term_work.h"

namespace dlk::bus {
namespace {

using Clock = std::chrono::steady_clock;

constinit std::atomic<DBusConnection*> g_conn{nullptr};
constinit std::atomic<pid_t> g_pid{0};

void flushAtEnd() {
    DBusConnection* conn = g_conn.load(std::memory_order_acquire);
    if (conn == nullptr || g_pid.load(std::memory_order_relaxed) != ::getpid()) return;
    if (dbus_connection_has_messages_to_send(conn) == 0) return;
    if (flushOutgoing(conn, exit_budget::deadline() - kLogDrainReserve)) return;
    // What was not written is counted in an accounting line: a full log
    // queue never refuses it.
    (void)DLK_LOG_ACCOUNTING(LOG_Error, "Bus Exit: %ld Bytes Of Outgoing Messages Not Written\n",
                             dbus_connection_get_outgoing_size(conn));
}

}  // namespace

bool flushOutgoing(DBusConnection* conn, Clock::time_point until) noexcept {
    if (conn == nullptr) return true;
    while (dbus_connection_has_messages_to_send(conn) != 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        const int waitMs = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        // Writes what the socket takes (reading too), waiting at most waitMs
        // for it to take anything; false once the connection is gone.
        if (dbus_connection_read_write(conn, waitMs) == 0) return false;
    }
    return true;
}

void installExitFlush(DBusConnection* conn) noexcept {
    g_pid.store(::getpid(), std::memory_order_relaxed);
    if (g_conn.exchange(conn, std::memory_order_acq_rel) != nullptr) return;
    std::atexit(flushAtEnd);
    (void)term_work::add(flushAtEnd);
}

}  // namespace dlk::bus
