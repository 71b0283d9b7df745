// The process's one exit budget: 2 s, shared by everything that still
// writes at the end of a process (the log drain, the bus's outgoing queue,
// the console writes), so that no exit path waits without a deadline and
// the pieces together never take longer than the budget.
//
// The budget starts when the first piece asks for it: the first call of
// deadline() (or remaining()) fixes the deadline at that moment + 2 s on
// the steady clock, and every later call, on any thread, returns the same
// point. Both functions are lock-free and may be called from any thread.
#pragma once

#include <chrono>

namespace dlk::exit_budget {

inline constexpr std::chrono::milliseconds kBudget{2000};

// The first call fixes the process's exit deadline at now + 2 s (steady
// clock); every later call returns the same point. Thread-safe.
std::chrono::steady_clock::time_point deadline() noexcept;

// Time left until deadline(), never negative.
std::chrono::milliseconds remaining() noexcept;

}  // namespace dlk::exit_budget
