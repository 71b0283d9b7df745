/*
 * Turns SIGINT and SIGTERM into a readable pipe end and a flag; both live in globals since a
 * signal handler gets no object, so one InterruptPipe may exist at a time.
 */
#include "tools/dlkctl/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "tools/dlkctl/cli.h"

namespace dlk::tools {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_fired{false};

void onSignal(int) {
    g_fired.store(true);
    if (g_pipe[1] >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
    }
}

}  // namespace

InterruptPipe::InterruptPipe() {
    // Opened before the handlers are installed, so they find it ready; non-blocking, so a full
    // pipe cannot stall the handler.
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure("cannot create a pipe");
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

InterruptPipe::~InterruptPipe() {
    // The handlers go before the pipe closes, so none writes to a closed descriptor.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int InterruptPipe::fd() const { return g_pipe[0]; }
bool InterruptPipe::fired() const { return g_fired.load(); }

}  // namespace dlk::tools
