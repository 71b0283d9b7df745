// Turning a test's own loop until something holds, never for ever: a wait
// that runs out fails the test at the line that waited, saying how long it
// waited there. A timer of the wait's own wakes the loop every 100 ms, so a
// loop with nothing to do still comes back to check the deadline.
#pragma once

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <functional>

namespace dlk::test {

inline bool runLoopUntil(uv_loop_t* loop, const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    auto* tick = new uv_timer_t;
    uv_timer_init(loop, tick);
    uv_timer_start(
        tick, [](uv_timer_t*) {}, 100, 100);
    uv_unref(reinterpret_cast<uv_handle_t*>(tick));  // keeps no loop alive by itself
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = pred();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        uv_run(loop, UV_RUN_ONCE);
        held = pred();
    }
    uv_close(reinterpret_cast<uv_handle_t*>(tick),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    uv_run(loop, UV_RUN_NOWAIT);
    if (!held) {
        ADD_FAILURE_AT(file, line)
            << "the loop turned for "
            << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
            << " s and what this line waits for never held";
    }
    return held;
}

}  // namespace dlk::test
