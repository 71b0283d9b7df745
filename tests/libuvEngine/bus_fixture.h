// A private D-Bus session daemon for one test: started with
// `dbus-daemon --session --fork`, its address put into
// DBUS_SESSION_BUS_ADDRESS (inherited by child processes), stopped by its
// pid when the object goes away. Usable from any test of the repository.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dlk::testing {

class PrivateBus {
public:
    PrivateBus() {
        int addrPipe[2];
        int pidPipe[2];
        if (pipe(addrPipe) != 0 || pipe(pidPipe) != 0) return;
        const pid_t child = fork();
        if (child == 0) {
            close(addrPipe[0]);
            close(pidPipe[0]);
            std::string a = "--print-address=" + std::to_string(addrPipe[1]);
            std::string p = "--print-pid=" + std::to_string(pidPipe[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--fork", "--nosyslog", a.c_str(),
                   p.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(addrPipe[1]);
        close(pidPipe[1]);
        address_ = readLine(addrPipe[0]);
        const std::string pidText = readLine(pidPipe[0]);
        close(addrPipe[0]);
        close(pidPipe[0]);
        int status = 0;
        waitpid(child, &status, 0);
        pid_ = pidText.empty() ? -1 : static_cast<pid_t>(std::atol(pidText.c_str()));
        if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    static std::string readLine(int fd) {
        std::string out;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
        return out;
    }

    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace dlk::testing
