#include "tools/dlkctl/module_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/dlkctl/cli.h"
#include "tools/dlkctl/timeout_option.h"

namespace dlk::tools {

namespace {

// Modules meant for tests and demos, tried in this order when --as is not
// given: a tool should not pose as a production module by default.
const char* const kDefaultIdentities[] = {"wifiDemo", "wirelessTestDemo", "btdemo"};

void removeTree(const std::string& dir) {
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// A name request the daemon answered with an error: its policy's refusal
// (AccessDenied) said as such, anything else with the daemon's words.
Failure requestRefused(const ModuleRow& row, ScopedError& err) {
    if (dbus_error_has_name(err.get(), DBUS_ERROR_ACCESS_DENIED)) {
        return Failure("the bus's policy does not let this user own " + std::string(row.busName) +
                       " (AccessDenied); module names belong to the users the policy names "
                       "(see doc/bus-policy.md)");
    }
    return Failure("the bus refused the request for " + std::string(row.busName) + ": " +
                   errorText(err));
}

}  // namespace

ModuleSession::ModuleSession(const std::optional<std::string>& asName, OnDBusMsgCb onMessage,
                             bool verbose, std::uint64_t waitMs) {
    probe_ = connectSessionBus();
    std::vector<const ModuleRow*> candidates;
    if (asName) {
        candidates.push_back(&resolveModule(*asName));
    } else {
        for (const char* name : kDefaultIdentities) candidates.push_back(&resolveModule(name));
    }
    prepareStartup(verbose);
    if (asName) {
        const ModuleRow& row = *candidates.front();
        int err = 0;
        if (reserve(row) && start(row, onMessage, err)) return;
        if (err != 0 && err != -5) {
            throw Failure("cannot join the bus as " + std::string(row.busName) + ": " +
                          startupErrorText(err));
        }
        throw Failure(std::string(row.busName) + " is already owned by " + ownerOf(row) +
                      " (the module is running); choose another name with --as");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        for (const ModuleRow* row : candidates) {
            if (!reserve(*row)) continue;  // another process has it: try the next one
            if (takeOver(*row, onMessage)) return;
        }
        // Every identity is taken: wait in the daemon's queues of all of
        // them for the first that is passed on to this run.
        const ModuleRow* row = waitInLine(candidates, deadline);
        if (row == nullptr) {
            throw Failure("wifiDemo, wirelessTestDemo and btdemo stayed taken for " +
                          secondsText(waitMs) +
                          " (--timeout); choose a free module with --as (see dlkctl modules)");
        }
        if (takeOver(*row, onMessage)) return;
    }
}

bool ModuleSession::takeOver(const ModuleRow& row, OnDBusMsgCb onMessage) {
    int err = 0;
    const bool started = start(row, onMessage, err);
    // The tool's connection may wait in the name's queue again (it was put
    // there when the library's took the name over, or it queued): its place
    // goes, so that it never holds the name beside the library's.
    ScopedError releaseErr;
    dbus_bus_release_name(probe_.get(), row.busName, releaseErr.get());
    if (started) return true;
    if (err != -5) {
        throw Failure("cannot join the bus as " + std::string(row.busName) + ": " +
                      startupErrorText(err));
    }
    // A module that allows no replacement took the name after the
    // reservation; the library's start-up left the name's queue again
    // before it returned, so this process never becomes that module later.
    return false;
}

const ModuleRow* ModuleSession::waitInLine(const std::vector<const ModuleRow*>& candidates,
                                           std::chrono::steady_clock::time_point deadline) {
    // Queued with replacement allowed: once a name is passed on to this
    // connection, the library's start-up takes it over in one step, as
    // after a reservation.
    const ModuleRow* got = nullptr;
    for (const ModuleRow* row : candidates) {
        ScopedError err;
        const int reply = dbus_bus_request_name(probe_.get(), row->busName,
                                                DBUS_NAME_FLAG_ALLOW_REPLACEMENT, err.get());
        if (err.isSet()) throw requestRefused(*row, err);
        if (reply == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && got == nullptr) got = row;
    }
    int busFd = -1;
    if (!dbus_connection_get_unix_fd(probe_.get(), &busFd)) throw Failure("no bus socket");
    while (got == nullptr) {
        // The daemon tells the new owner with NameAcquired; libdbus may have
        // read it already, during the requests above.
        while (MessagePtr msg{dbus_connection_pop_message(probe_.get())}) {
            if (dbus_message_is_signal(msg.get(), DBUS_INTERFACE_LOCAL, "Disconnected")) {
                throw Failure("the bus went away while waiting for a free identity");
            }
            const char* name = nullptr;
            if (got != nullptr ||
                !dbus_message_is_signal(msg.get(), DBUS_INTERFACE_DBUS, "NameAcquired") ||
                !dbus_message_get_args(msg.get(), nullptr, DBUS_TYPE_STRING, &name,
                                       DBUS_TYPE_INVALID)) {
                continue;
            }
            for (const ModuleRow* row : candidates) {
                if (std::strcmp(row->busName, name) == 0 && ownedByProbe(*row)) got = row;
            }
        }
        if (got != nullptr) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{busFd, POLLIN, 0};
        const int rc =
            poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (rc < 0 && errno != EINTR) {
            throw Failure(std::string("poll failed: ") + std::strerror(errno));
        }
        if (rc > 0 && !dbus_connection_read_write(probe_.get(), 0)) {
            throw Failure("the bus went away while waiting for a free identity");
        }
    }
    // The places in the other queues go (a name this connection got besides
    // is passed on to the next in line).
    for (const ModuleRow* row : candidates) {
        if (row == got) continue;
        ScopedError err;
        dbus_bus_release_name(probe_.get(), row->busName, err.get());
    }
    return got;
}

bool ModuleSession::ownedByProbe(const ModuleRow& row) const {
    const char* self = dbus_bus_get_unique_name(probe_.get());
    return self != nullptr && nameOwner(probe_.get(), row.busName) == self;
}

bool ModuleSession::reserve(const ModuleRow& row) {
    // The tool's own connection takes the name first, allowing replacement
    // and refusing to queue: of several dlkctl runs exactly one gets it, and
    // the library's start-up, which asks to replace the owner, then takes it
    // over in one step without a moment in which the name is free.
    ScopedError err;
    int reply = dbus_bus_request_name(
        probe_.get(), row.busName, DBUS_NAME_FLAG_ALLOW_REPLACEMENT | DBUS_NAME_FLAG_DO_NOT_QUEUE,
        err.get());
    if (err.isSet()) throw requestRefused(row, err);
    return reply == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

void ModuleSession::prepareStartup(bool verbose) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dlkctl.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw Failure("cannot create a private directory in " + templ + ": " +
                      std::strerror(errno));
    }
    dir_.path = buf.data();
    const char* cfg = std::getenv("DLK_CONFIG");
    if (cfg == nullptr || *cfg == '\0') {
        std::string path = dir_.path + "/config.json";
        // Event-driven loop (IdleSleepUs 0): a listen or call that waits
        // costs no wake-ups but its own few bus checks a second.
        std::ofstream(path) << "{\"Global\": {\"ServerMode\": 2, \"Loop\": {\"IdleSleepUs\": 0}, "
                               "\"Log\": {\"LogToFile\": false}}}\n";
        setenv("DLK_CONFIG", path.c_str(), 1);
    }
    if (chdir(dir_.path.c_str()) != 0) {
        throw Failure("cannot enter " + dir_.path + ": " + std::strerror(errno));
    }

    std::fflush(stdout);
    int keep = dup(STDOUT_FILENO);
    out_.reset(keep >= 0 ? fdopen(keep, "w") : nullptr);
    if (!out_) {
        if (keep >= 0) close(keep);
        throw Failure("cannot duplicate standard output");
    }
    int sink = verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) dup2(sink, STDOUT_FILENO);
    // Start-up and the library's threads run host helpers whose complaints
    // (no wlan0 on a workstation, default server addresses) would read as
    // dlkctl errors, also after start-up: for the rest of the process the
    // descriptor goes nowhere, and dlkctl's own lines go to a duplicate.
    if (!verbose && sink >= 0) {
        std::fflush(stderr);
        int keepErr = dup(STDERR_FILENO);
        FILE* own = keepErr >= 0 ? fdopen(keepErr, "w") : nullptr;
        if (own != nullptr) {
            setvbuf(own, nullptr, _IOLBF, 0);
            setDiag(own);
            dup2(sink, STDERR_FILENO);
        } else if (keepErr >= 0) {
            close(keepErr);
        }
    }
    if (sink >= 0) close(sink);
    loop_ = uv_default_loop();
}

bool ModuleSession::start(const ModuleRow& row, OnDBusMsgCb onMessage, int& err) {
    conn_ = DBusWithLibuvInit(loop_, row.busName, onMessage, nullptr, nullptr, &err);
    if (conn_ == nullptr) return false;
    self_ = &row;
    return true;
}

ModuleSession::~ModuleSession() {
    // One round trip to the daemon on the connection that sent: the daemon
    // answers a connection's messages in order, so once the answer is here
    // it has routed everything this run sent. A message of the next dlkctl
    // run can then never overtake one of this run.
    if (conn_ != nullptr) {
        MessagePtr call(dbus_message_new_method_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
        ScopedError err;
        if (call) {
            MessagePtr reply(
                dbus_connection_send_with_reply_and_block(conn_, call.get(), 5000, err.get()));
        }
        dbus_connection_flush(conn_);
    }
    if (out_) std::fflush(out_.get());
    waitForWorkQueue();
}

void ModuleSession::waitForWorkQueue() {
    // libuv's library destructor at exit joins the work-queue threads; a
    // process that ends while another thread is still creating them (the
    // library starts them from a thread of its own) aborts there. A first
    // work request waits for their creation, and its completion on this
    // loop means they all run.
    if (loop_ == nullptr) return;
    struct Done {
        uv_work_t req{};
        bool finished = false;
    } done;
    done.req.data = &done;
    int rc = uv_queue_work(
        loop_, &done.req, [](uv_work_t*) {},
        [](uv_work_t* req, int) { static_cast<Done*>(req->data)->finished = true; });
    while (rc == 0 && !done.finished) uv_run(loop_, UV_RUN_ONCE);
}

ModuleSession::PrivateDir::~PrivateDir() { removeTree(path); }

std::string ModuleSession::ownerOf(const ModuleRow& m) const {
    return nameOwner(probe_.get(), m.busName);
}

std::string startupErrorText(int code) {
    switch (code) {
        case -1:
            return "code -1: bad arguments";
        case -3:
            return "code -3: no session bus";
        case -5:
            return "code -5: the bus name is owned by another process";
        case -6:
            return "code -6: the bus connection refused the watch functions";
        case -7:
            return "code -7: the bus connection refused the timeout functions";
        case -8:
            return "code -8: the bus refused the broadcast match rule";
        case -9:
            return "code -9: the message filter could not be added";
        default:
            return "code " + std::to_string(code);
    }
}

std::string sendCodeText(int code) {
    switch (code) {
        case 0:
            return "handed to the bus";
        case -1:
            return "the text is longer than 2097151 bytes";
        case -10:
            return "the message could not be built (unknown destination, no object path, or a text "
                   "that is not UTF-8)";
        case -11:
            return "the connection did not accept the message";
        case -12:
            return "the broadcast text is longer than 2097151 bytes";
        case -13:
            return "the destination module is not running (nobody owns its bus name); nothing "
                   "was sent";
        case -20:
            return "out of memory";
        default:
            return "unknown code";
    }
}

std::optional<std::size_t> invalidUtf8At(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        if (i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::nullopt;
}

std::string messageText(const std::optional<std::string>& arg) {
    if (!arg) return "";
    std::string text = *arg;
    if (!text.empty() && text[0] == '@') {
        std::string path = text.substr(1);
        std::ifstream f(path, std::ios::binary);
        if (!f) throw Failure("cannot read " + path + ": " + std::strerror(errno));
        // A directory opens like a file and then reads as nothing: it must
        // not be sent as an empty text.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            throw Failure("cannot read " + path + ": it is a directory");
        }
        std::ostringstream ss;
        ss << f.rdbuf();
        text = ss.str();
        if (text.find('\0') != std::string::npos) {
            throw UsageError(path + " contains a NUL byte; bus texts are NUL-terminated strings");
        }
    }
    if (auto at = invalidUtf8At(text)) {
        throw UsageError("the text is not valid UTF-8 (at byte " + std::to_string(*at) +
                         "); bus texts must be UTF-8");
    }
    return text;
}

}  // namespace dlk::tools
