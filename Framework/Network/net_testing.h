// Seams for the tests of the transfer engine; not part of the exported
// interface.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>

namespace dlk::net::testing {

// Starts the engine on a loop of the test's own (InetInit takes the bus's).
int startOnLoop(uv_loop_t* loop) noexcept;

// Replaces the monotonic second the engine and the download scan use;
// nullptr restores uv_hrtime().
using ClockFn = std::uint32_t (*)();
void setClock(ClockFn clock) noexcept;

// Replaces uv_poll_init_socket for the sockets libcurl asks to watch;
// nullptr restores it.
using PollInitFn = int (*)(uv_loop_t*, uv_poll_t*, uv_os_sock_t);
void setPollInit(PollInitFn init) noexcept;

// Runs one pass of the one-second download scan now.
void runDownloadScan() noexcept;
// While paused, the engine's one-second timer skips its scan passes (only
// runDownloadScan scans), so a test decides when the rules are judged.
void setScanPaused(bool paused) noexcept;

// Download bytes one loop turn takes at most (2 MiB unless a test sets it).
void setTurnBudget(std::uint64_t bytes) noexcept;

// Requests registered in the table.
std::size_t requestCount() noexcept;

// Seconds without any byte moving after which a blocking upload fails.
void setUploadStallSeconds(long seconds) noexcept;

// A web-service request's connect time-out and the seconds without any byte
// after which it fails (10 and 60 unless a test sets them).
void setWebServiceTimeouts(long connectSeconds, long stallSeconds) noexcept;

}  // namespace dlk::net::testing
