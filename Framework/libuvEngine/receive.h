// Receiving: the one D-Bus filter of the connection, the unicast and
// broadcast handlers, and polled delivery.
#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>

#include "dlk_bus.h"

namespace dlk::bus {

// Step 22 of start-up: 0 or -9.
int addMessageFilter(DBusConnection* conn, uv_loop_t* loop) noexcept;

// Handler results: 1 the message is for module code, 0 the library took it.
int DBusOnMsgWorkAPICb(BusMessage* msg) noexcept;
int DBusOnBoardcastMsgWorkCb(BusMessage* msg) noexcept;
// Callback delivery of a record that passed the filter's checks: the
// unicast handler, or the broadcast handler for a text within the limit.
void deliverToHandlers(BusMessage& rec, bool isApi) noexcept;

// The filter itself (exposed for tests that feed it crafted messages).
DBusHandlerResult DBusOnMsgCb(DBusConnection* conn, DBusMessage* msg, void* data) noexcept;

// Polled delivery. The list holds at most the configured bytes of module
// messages, each counted as its text plus kPollMessageOverhead.
inline constexpr const char* kPollQueueLimitKey = "Global.Bus.PollQueueLimitBytes";
inline constexpr std::size_t kDefaultPollQueueLimitBytes = std::size_t{16} << 20;
inline constexpr std::size_t kPollMessageOverhead = 128;
struct PollQueueStats {
    std::size_t messages;   // queued now
    std::size_t bytes;      // counted against the bound now
    std::uint64_t dropped;  // dropped since the last report line
};
// Start-up: reads kPollQueueLimitKey (a value <= 0 keeps the default).
void configurePollQueue() noexcept;
PollQueueStats pollQueueStats() noexcept;
void queueMessage(const BusMessage& rec, bool isApi) noexcept;
BusMessage* getMessage() noexcept;
void msgCleanup(BusMessage* msg) noexcept;

}  // namespace dlk::bus
