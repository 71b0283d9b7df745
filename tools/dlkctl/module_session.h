// Joining the bus as a module for send, broadcast and listen.
//
// The library's start-up does what a module on the device needs: it writes
// a log file into the working directory (deleting those of earlier runs of
// the same executable), prints its log lines to standard output and reads
// the device configuration. For a command-line tool that would litter the
// user's directory and mix library lines into results, so the session
//  - runs start-up inside a private directory that it removes at the end,
//  - points DLK_CONFIG at a minimal configuration of its own unless the
//    user set DLK_CONFIG (server mode 2, no log file, the event-driven
//    loop),
//  - keeps the library's console output off stdout (on stderr with
//    --verbose, else discarded) and gives the command a stream of its own
//    for the results; without --verbose the process's standard error is
//    discarded too and dlkctl's own lines go to a duplicate (diag()).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlk_bus.h"
#include "tools/dlkctl/dbus_util.h"
#include "tools/dlkctl/module_names.h"

namespace dlk::tools {

class ModuleSession {
public:
    // Starts the library as module asName, or as the first default
    // identity that no other process holds. Several dlkctl runs started at
    // once each get a different default identity: a name taken by another
    // process between the look and the start-up makes this one go on to the
    // next. When all of them are taken, the run waits in line for the first
    // to be given up, at most waitMs. Throws Failure with the reason when
    // the bus or the name (asName, or every default one by then) is not
    // available.
    ModuleSession(const std::optional<std::string>& asName, OnDBusMsgCb onMessage, bool verbose,
                  std::uint64_t waitMs);
    ~ModuleSession();
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    const ModuleRow& self() const { return *self_; }
    DBusConnection* connection() const { return conn_; }
    uv_loop_t* loop() const { return loop_; }
    FILE* out() const { return out_.get(); }
    // The owner of a module's bus name now, through the tool's own
    // connection ("" when nobody owns it).
    std::string ownerOf(const ModuleRow& m) const;

private:
    // Takes the module's name on the tool's own connection until the
    // library's start-up takes it over; false when another process owns it.
    bool reserve(const ModuleRow& row);
    // The library's start-up as `row` once the tool's connection holds the
    // name; false when a module took the name in between.
    bool takeOver(const ModuleRow& row, OnDBusMsgCb onMessage);
    // Queues the tool's connection for every candidate and waits until the
    // daemon passes one of them to it: that row, or nullptr at the deadline.
    const ModuleRow* waitInLine(const std::vector<const ModuleRow*>& candidates,
                                std::chrono::steady_clock::time_point deadline);
    // True when the tool's own connection owns the row's name now.
    bool ownedByProbe(const ModuleRow& row) const;
    // The private directory, the configuration and the output streams.
    void prepareStartup(bool verbose);
    // Returns once libuv's work-queue threads all run (see the .cpp).
    void waitForWorkQueue();
    // The library's start-up as `row`; false with its code in err.
    bool start(const ModuleRow& row, OnDBusMsgCb onMessage, int& err);

    // Removed with its files when the session ends, also when start-up fails.
    struct PrivateDir {
        std::string path;
        PrivateDir() = default;
        PrivateDir(const PrivateDir&) = delete;
        PrivateDir& operator=(const PrivateDir&) = delete;
        ~PrivateDir();
    };
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    const ModuleRow* self_ = nullptr;
    ConnectionPtr probe_;
    PrivateDir dir_;
    std::unique_ptr<FILE, FileCloser> out_;
    DBusConnection* conn_ = nullptr;  // the library's; it lives as long as the process
    uv_loop_t* loop_ = nullptr;
};

// How long a run waits in line for a default identity when --timeout is not given.
inline constexpr std::uint64_t kDefaultIdentityWaitMs = 10000;

// The meaning of a start-up error code.
std::string startupErrorText(int code);
// The meaning of a send code.
std::string sendCodeText(int code);

// TEXT or @FILE as given on the command line: the file's contents for
// @FILE. Throws Failure for a missing file and UsageError for a text that
// the bus cannot carry (a NUL byte, invalid UTF-8).
std::string messageText(const std::optional<std::string>& arg);

// Byte offset of the first invalid UTF-8 sequence, or nullopt.
std::optional<std::size_t> invalidUtf8At(const std::string& text);

}  // namespace dlk::tools
