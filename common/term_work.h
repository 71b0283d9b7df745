// Work that must be done before a process ends on SIGTERM.
//
// When SIGTERM has its default action, the log service turns it into an
// orderly end: its output thread drains the log and then ends the process
// with SIGTERM's default action (log/log_output.h). Work registered here
// runs on that thread just before the drain, in the order registered, so
// that its own log lines are still written: the bus writes the module's
// outgoing messages. Each piece must end by the process's exit budget
// (common/exit_budget.h) and leave room for the drain after it.
#pragma once

namespace dlk::term_work {

inline constexpr int kMaxWork = 4;

// Registers fn once (a second registration of the same fn is ignored);
// false when kMaxWork pieces are registered already. Any thread.
bool add(void (*fn)()) noexcept;

// Runs every registered piece, once per process; later calls do nothing.
void runAll() noexcept;

}  // namespace dlk::term_work
