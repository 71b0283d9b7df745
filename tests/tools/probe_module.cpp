// A module for the dlkctl tests: joins the bus as the module named on its
// command line, prints "ready <id>" and answers requests, always to the
// sender's bus name:
//   0x7001 TEXT  first 0x7003 "not the reply", then 0x7002 TEXT (an echo)
//   0x7005 TEXT  the broadcast 0x7002 TEXT (a reply in broadcast form)
//   0x7011 TEXT  logs "probe TEXT LEVEL" at each of the ten levels, then an
//                ungated "probe TEXT end", then answers 0x7012 TEXT
//   0x7021 "A C" asks module A (0x7023 "C ME") to send a decoy 0x7002 to C
//                first; A then asks back (0x7024 "C") and this module sends
//                0x7002 "relayed by ME" to C
//   0x7041       no answer
// Every request is noted on stdout ("request 0x7041 from wifiDemo").
// Log lines reach its console (stdout) and, once dlkctl logudp points it at
// a collector, UDP.
#include <uv.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "dlk.h"
#include "tools/dlkctl/log_levels.h"
#include "tools/dlkctl/module_names.h"

namespace {

using dlk::tools::kLevels;
using dlk::tools::moduleById;
using dlk::tools::ModuleRow;

const ModuleRow* g_self = nullptr;

void sendTo(const char* busName, std::uint32_t cmd, const std::string& text) {
    int code = DBusSendToCommand(nullptr, busName, cmd, text.c_str());
    if (code != 0) std::printf("send 0x%x to %s failed: %d\n", cmd, busName, code);
    std::fflush(stdout);
}

int onMessage(uv_loop_t*, DBusConnection*, BusMessage* msg) {
    const ModuleRow* from = moduleById(msg->srcModule);
    if (from == nullptr) return 0;
    std::string text = msg->pMsg != nullptr ? msg->pMsg : "";
    std::printf("request 0x%x from %s\n", msg->busCmd, from->shortName);
    std::fflush(stdout);
    switch (msg->busCmd) {
        case 0x7001:
            sendTo(from->busName, 0x7003, "not the reply");
            sendTo(from->busName, 0x7002, text);
            break;
        case 0x7005:
            DBusBoardcastCommand(nullptr, 0xFFFFFFFFu, 0x7002, text.c_str());
            break;
        case 0x7011:
            for (const auto& level : kLevels) {
                DLK_LOG(static_cast<int>(level.bit), "probe %s %s\n", text.c_str(), level.name);
            }
            DLK_LogRawString(LOG_Info, ("probe " + text + " end\n").c_str());
            sendTo(from->busName, 0x7012, text);
            break;
        case 0x7021: {
            std::istringstream in(text);
            std::string helper, caller;
            in >> helper >> caller;
            sendTo(helper.c_str(), 0x7023, caller + " " + g_self->busName);
            break;
        }
        case 0x7023: {
            std::istringstream in(text);
            std::string caller, back;
            in >> caller >> back;
            sendTo(caller.c_str(), 0x7002, std::string("decoy from ") + g_self->shortName);
            sendTo(back.c_str(), 0x7024, caller);
            break;
        }
        case 0x7024:
            sendTo(text.c_str(), 0x7002, std::string("relayed by ") + g_self->shortName);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: probe_module MODULE\n");
        return 2;
    }
    try {
        g_self = &dlk::tools::resolveModule(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    int err = 0;
    if (DBusWithLibuvInit(uv_default_loop(), g_self->busName, onMessage, nullptr, nullptr, &err) ==
        nullptr) {
        std::printf("cannot join: %d\n", err);
        return 1;
    }
    std::printf("ready %u\n", g_self->id);
    std::fflush(stdout);
    RunUVLoop();
}
