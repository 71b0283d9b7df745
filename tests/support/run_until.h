// Waits in tests, never for ever: a wait that runs out fails the test at the
// line that waited, saying how long it waited there and what for.
//  - runLoopUntil turns a test's own loop; a timer of the wait's own wakes
//    the loop every 100 ms, so a loop with nothing to do still comes back to
//    check the deadline, and a condition another thread makes true is seen.
//  - runLoopAloneUntil turns it with no wake-up of its own but one at the
//    deadline, for tests that prove the loop wakes by itself for what it
//    waits for (a wake-up of the test's would hide a loop that does not).
//  - waitUntil waits for what another thread or process does, looking once
//    a millisecond (or as often as it is told: a costly look less often).
#pragma once

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace dlk::test {

namespace detail {

inline void failWait(const char* how, const char* what, std::chrono::milliseconds limit,
                     const char* file, int line) {
    const long long ms = limit.count();
    ADD_FAILURE_AT(file, line) << how << " for " << (ms % 1000 == 0 ? ms / 1000 : ms)
                               << (ms % 1000 == 0 ? " s" : " ms") << " and "
                               << (what != nullptr ? what : "what this line waits for")
                               << " never held";
}

inline bool turnLoopUntil(uv_loop_t* loop, const char* what, const std::function<bool()>& pred,
                          std::chrono::milliseconds limit, bool tick, const char* file, int line) {
    auto* wake = new uv_timer_t;
    uv_timer_init(loop, wake);
    const auto limitMs = static_cast<std::uint64_t>(limit.count());
    uv_timer_start(
        wake, [](uv_timer_t*) {}, tick ? 100 : limitMs, tick ? 100 : 0);
    uv_unref(reinterpret_cast<uv_handle_t*>(wake));  // keeps no loop alive by itself
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = pred();
    bool inTime = true;
    while (!held && inTime) {
        uv_run(loop, UV_RUN_ONCE);
        held = pred();
        inTime = std::chrono::steady_clock::now() < deadline;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(wake),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    uv_run(loop, UV_RUN_NOWAIT);
    // Without a tick, what held only once the deadline woke the loop did not
    // come by the loop's own wake-ups.
    if (!tick && !inTime) held = false;
    if (!held) failWait("the loop turned", what, limit, file, line);
    return held;
}

}  // namespace detail

inline bool runLoopUntil(uv_loop_t* loop, const char* what, const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return detail::turnLoopUntil(loop, what, pred, limit, true, file, line);
}

inline bool runLoopUntil(uv_loop_t* loop, const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return detail::turnLoopUntil(loop, nullptr, pred, limit, true, file, line);
}

inline bool runLoopAloneUntil(uv_loop_t* loop, const char* what, const std::function<bool()>& pred,
                              std::chrono::milliseconds limit = std::chrono::seconds(30),
                              const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return detail::turnLoopUntil(loop, what, pred, limit, false, file, line);
}

inline bool waitUntil(const char* what, const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::chrono::milliseconds every = std::chrono::milliseconds(1),
                      const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = pred();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(every);
        held = pred();
    }
    if (!held) detail::failWait("waited", what, limit, file, line);
    return held;
}

}  // namespace dlk::test
