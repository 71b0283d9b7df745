// Running the loop of a ModuleSession until the command has what it waited
// for. The loop turns exactly as RunUVLoop turns it (UV_RUN_ONCE, and one
// UV_RUN_NOWAIT pass whenever nothing is active), so the library's bus
// adapters behave as in a module; but it returns when
//  - the command calls stop() (from its message callback),
//  - SIGINT or SIGTERM arrives,
//  - the time-out given to run() passes,
//  - the bus daemon disconnects (libdbus would otherwise end the process
//    silently; the command reports it instead).
// The handles it adds are closed when it is destroyed.
#pragma once

#include <uv.h>

#include <cstdint>
#include <optional>

#include "common/uv_handle.h"

namespace dlk::tools {

class ModuleSession;

class SessionLoop {
public:
    enum class End { Stopped, Interrupted, TimedOut, BusGone };

    explicit SessionLoop(ModuleSession& session);
    ~SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    // Turns the loop until one of the ends above; timeoutMs empty: no limit.
    End run(std::optional<std::uint64_t> timeoutMs = std::nullopt);
    // Ends run() after the current callback returns.
    void stop();

private:
    static void onSignal(uv_signal_t* h, int);
    static void onTimeout(uv_timer_t* t);
    static void onBusCheck(uv_timer_t* t);
    void finish(End why);

    ModuleSession& session_;
    uv::Handle<uv_signal_t> sigint_;
    uv::Handle<uv_signal_t> sigterm_;
    uv::Timer timeout_;
    uv::Timer busCheck_;
    std::optional<End> end_;
};

}  // namespace dlk::tools
