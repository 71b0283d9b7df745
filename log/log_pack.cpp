#include "log/log_pack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/library_log.h"

extern char** environ;

namespace dlk::log {

namespace {

constexpr std::size_t kShownBytes = 512;
// How often the wait looks whether the script has ended while its output
// pipe stays open (a process it left running may hold it for ever).
constexpr int kLookMs = 50;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct SpawnActions {
    posix_spawn_file_actions_t a;
    bool ok;
    SpawnActions() : ok(::posix_spawn_file_actions_init(&a) == 0) {}
    ~SpawnActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&a);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// What the script wrote, as one printable piece of a log line.
class Output {
public:
    void add(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (shown_.size() >= kShownBytes) {
                ++more_;
                continue;
            }
            const auto c = static_cast<unsigned char>(data[i]);
            if (c == '\n') {
                pendingBreak_ = !shown_.empty();
            } else {
                if (pendingBreak_) shown_ += " | ";
                pendingBreak_ = false;
                shown_.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
            }
        }
    }
    bool empty() const { return shown_.empty(); }
    std::string text() const {
        if (shown_.empty()) return "no output";
        if (more_ == 0) return shown_;
        return shown_ + " ... (" + std::to_string(more_) + " more bytes)";
    }

private:
    std::string shown_;
    std::size_t more_ = 0;
    bool pendingBreak_ = false;
};

bool readSome(int fd, Output& out, bool& eof) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        out.add(buf, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    eof = true;
    return false;
}

}  // namespace

int runLogPackCommand(const std::string& command, const std::string& shownName) noexcept {
    try {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            DLK_LOGE("Log Pack Script [%s] Not Started: %s\n", shownName.c_str(),
                     std::strerror(errno));
            return -1;
        }
        Fd reader(fds[0]);
        Fd writer(fds[1]);
        SpawnActions actions;
        if (!actions.ok ||
            ::posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0) != 0 ||
            ::posix_spawn_file_actions_adddup2(&actions.a, writer.get(), STDOUT_FILENO) != 0 ||
            ::posix_spawn_file_actions_adddup2(&actions.a, writer.get(), STDERR_FILENO) != 0) {
            DLK_LOGE("Log Pack Script [%s] Not Started: no memory\n", shownName.c_str());
            return -1;
        }
        char sh[] = "sh";
        char dashC[] = "-c";
        char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
        pid_t pid = -1;
        if (int rc = ::posix_spawn(&pid, "/bin/sh", &actions.a, nullptr, argv, environ); rc != 0) {
            DLK_LOGE("Log Pack Script [%s] Not Started: %s\n", shownName.c_str(),
                     std::strerror(rc));
            return -1;
        }
        writer.reset();

        // Read until the output ends or the script has ended and nothing
        // more is waiting in the pipe.
        Output output;
        int status = 0;
        bool ended = false;
        bool known = true;
        bool eof = false;
        while (!eof) {
            pollfd p{reader.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, ended ? 0 : kLookMs);
            if (ready > 0) {
                (void)readSome(reader.get(), output, eof);
                continue;
            }
            if (ready < 0 && errno == EINTR) continue;
            if (ended) break;
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                ended = true;
            } else if (w < 0 && errno != EINTR) {
                ended = true;  // reaped elsewhere (SIGCHLD ignored): no status
                known = false;
            }
        }
        while (!ended) {
            const pid_t w = ::waitpid(pid, &status, 0);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) {
                known = false;
                break;
            }
        }

        const std::string shown = output.text();
        if (!known) {
            if (!output.empty())
                DLK_LOGD("Log Pack Script [%s]: %s\n", shownName.c_str(), shown.c_str());
            return -1;
        }
        if (WIFSIGNALED(status)) {
            DLK_LOGE("Log Pack Script [%s] Killed By Signal %d: %s\n", shownName.c_str(),
                     WTERMSIG(status), shown.c_str());
            return -1;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code != 0) {
            DLK_LOGE("Log Pack Script [%s] Exit Status %d: %s\n", shownName.c_str(), code,
                     shown.c_str());
        } else if (!output.empty()) {
            DLK_LOGD("Log Pack Script [%s]: %s\n", shownName.c_str(), shown.c_str());
        }
        return code;
    } catch (...) {
        return -1;
    }
}

}  // namespace dlk::log
