// Fixtures shared by the dlkctl process tests: the binary's path, JSON and
// line helpers, a private directory, a raw D-Bus peer, a test with a private
// bus, and the probe module (probe_module.cpp) as a child process.
#pragma once

#include <cjson/cJSON.h>
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/tools/tool_harness.h"

namespace dlk::test {

// Gives the process tests what they share: running the dlkctl binary in a scratch directory,
// reading its output, and playing other parties on the bus. A test takes a Dir and often a
// PrivateBus, starts children with env(), and lets a Peer put hand-made messages on the bus or a
// ProbeModule join it as a real module. Output is then split by lines() and read through Json.
// Construction order matters: the directory and the bus have to exist before a child that uses
// them.
inline const std::string kDlkctl = DLKCTL_PATH;

// Owns the parsed tree, so pointers taken through operator[] are valid only while this object
// lives. Text that does not parse leaves root null, and a missing key gives null.
struct Json {
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    cJSON* root;
    const cJSON* operator[](const char* key) const { return cJSON_GetObjectItem(root, key); }
};

// Splits at newlines and drops them. "a\n\nb\n" gives "a", "", "b": an inner empty line counts,
// the final newline adds none, and empty text gives no lines.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and ends the loop.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

class Dir {
public:
    Dir() : path(makeTempDir()) {}
    ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// A raw D-Bus peer of the test: owns a module name or none.
class Peer {
public:
    // The connection is private because libdbus would otherwise share one per address, and two
    // peers in a test need unique names of their own. Registering with the bus is what assigns
    // that name.
    explicit Peer(const std::string& address, const char* name = nullptr) {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_connection_open_private(address.c_str(), &err);
        if (conn_ == nullptr || !dbus_bus_register(conn_, &err)) {
            dbus_error_free(&err);
            throw std::runtime_error("peer cannot connect");
        }
        if (name != nullptr) {
            dbus_bus_request_name(conn_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
            dbus_error_free(&err);
        }
    }
    ~Peer() {
        // libdbus requires a private connection to be closed before its last reference goes.
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }
    std::string unique() const { return dbus_bus_get_unique_name(conn_); }

    // Sends len as given, not measured from text, so a test can declare a length that the text
    // does not have.
    void api(const char* dest, const char* path, std::uint32_t src, std::uint32_t mask,
             std::uint32_t cmd, std::uint32_t len, const char* text) {
        DBusMessage* m = dbus_message_new_method_call(dest, path, "quorvia.dlk.Tornvale", "API");
        dbus_message_set_no_reply(m, TRUE);
        dbus_message_append_args(m, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask,
                                 DBUS_TYPE_UINT32, &cmd, DBUS_TYPE_UINT32, &len, DBUS_TYPE_STRING,
                                 &text, DBUS_TYPE_INVALID);
        sendAndFree(m);
    }
    // The broadcast form has no length argument: its signature is uuus, against uuuus for API.
    void notify(const char* path, std::uint32_t src, std::uint32_t mask, std::uint32_t cmd,
                const char* text) {
        DBusMessage* m = dbus_message_new_signal(path, "quorvia.dlk.Tornvale", "Notify");
        dbus_message_append_args(m, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask,
                                 DBUS_TYPE_UINT32, &cmd, DBUS_TYPE_STRING, &text,
                                 DBUS_TYPE_INVALID);
        sendAndFree(m);
    }
    void malformedNotify(const char* path) {
        DBusMessage* m = dbus_message_new_signal(path, "quorvia.dlk.Tornvale", "Notify");
        const char* text = "no numbers";
        dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        sendAndFree(m);
    }

private:
    void sendAndFree(DBusMessage* m) {
        // Sending only queues the message. No main loop runs here, so the flush is what writes it
        // out before the reference is dropped.
        dbus_connection_send(conn_, m, nullptr);
        dbus_connection_flush(conn_);
        dbus_message_unref(m);
    }
    DBusConnection* conn_ = nullptr;
};

class DlkctlWithBus : public ::testing::Test {
protected:
    std::map<std::string, std::string> env() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    }
    Dir dir;
    PrivateBus bus;
};

#ifdef PROBE_MODULE_PATH
// The probe module joined as `name`, its console (the library's log lines)
// in its stdout file.
class ProbeModule {
public:
    // environment() runs while the child's arguments are built, so the configuration file is on
    // disk before the probe starts.
    ProbeModule(const std::string& name, const std::string& dir, const std::string& busAddress)
        : child_({PROBE_MODULE_PATH, name}, dir, "probe-" + name, environment(dir, busAddress)) {
        if (!child_.waitFor("ready ", true)) {
            throw std::runtime_error("probe " + name + " did not start: " + child_.out());
        }
    }
    Child& child() { return child_; }
    std::string out() const { return child_.out(); }

private:
    static std::map<std::string, std::string> environment(const std::string& dir,
                                                          const std::string& busAddress) {
        std::string config = dir + "/probe-config.json";
        std::FILE* f = std::fopen(config.c_str(), "w");
        if (f != nullptr) {
            std::fputs("{\"Global\": {\"ServerMode\": 2, \"Log\": {\"LogToFile\": false}}}\n", f);
            std::fclose(f);
        }
        return {{"DBUS_SESSION_BUS_ADDRESS", busAddress}, {"DLK_CONFIG", config}};
    }
    Child child_;
};
#endif

}  // namespace dlk::test
