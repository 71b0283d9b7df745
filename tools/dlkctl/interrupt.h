// Ctrl-C (SIGINT) and SIGTERM for the commands that wait in poll(): the
// signal handler only writes a byte to a pipe that the command polls with
// its other descriptors, so a signal can never be lost between a check and
// the wait.
#pragma once

namespace dlk::tools {

class InterruptPipe {
public:
    InterruptPipe();   // installs the handlers
    ~InterruptPipe();  // restores the default handlers, closes the pipe
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;

    int fd() const;      // readable once a signal arrived
    bool fired() const;  // a signal arrived
};

}  // namespace dlk::tools
