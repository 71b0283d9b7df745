// dlk-example-cpp: a module written against <dlk.hpp>, the C++ interface.
//
//   dlk-example-cpp [MODULE]     joins as MODULE (default "kplayer")
//
// It answers every sender by its module id:
//   0x3001 PING  text            -> 0x3002 "pong <text>"
//   0x3003 TICK  "<count> <s>"   an alarm every s seconds sends 0x3004
//                                "tick <n> <k>" (alarm n, firing k); after
//                                count firings the alarm drops its own handle
//                                from inside its callback and sends
//                                0x3004 "done <n>"
//   0x3005 STOP                  drops the running TICK alarm: 0x3006
//                                "stopped <n>" ("stopped none" without one)
//   0x3007 FETCH "<url>"         a web-service GET; 0x3008 "ok <reply>" or
//                                "error <message>"
//   0x3009 THROW                 the handler throws; the module carries on
// and prints "ready <bus name>" on stdout once it joined the bus.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "dlk.hpp"

namespace {

constexpr std::uint32_t kPing = 0x3001, kPong = 0x3002;
constexpr std::uint32_t kTick = 0x3003, kTicked = 0x3004;
constexpr std::uint32_t kStop = 0x3005, kStopped = 0x3006;
constexpr std::uint32_t kFetch = 0x3007, kFetched = 0x3008;
constexpr std::uint32_t kThrow = 0x3009;

// The one TICK alarm, with the module that asked for it.
struct Ticker {
    dlk::Alarm alarm;
    int number = 0;
    int fired = 0;
};

}  // namespace

int main(int argc, char** argv) {
    dlk::Module module(argc > 1 ? argv[1] : DLK_SHORT_NAME_KPLAYER);
    Ticker ticker;
    int alarms = 0;
    dlk::Request fetch;

    module.onCommand(kPing, [&](const dlk::Message& msg) {
        module.reply(msg, kPong, "pong " + std::string(msg.text));
    });

    module.onCommand(kTick, [&](const dlk::Message& msg) {
        int count = 0, seconds = 0;
        std::istringstream(std::string(msg.text)) >> count >> seconds;
        const dlk::ModuleId asker = msg.source;
        ticker.number = ++alarms;
        ticker.fired = 0;
        std::error_code ec;
        // Assigning drops an alarm still running: its callback never runs again.
        ticker.alarm = module.addAlarm(
            dlk::AlarmSchedule::every(std::chrono::seconds(seconds)),
            [&module, &ticker, asker, count] {
                const int k = ++ticker.fired;
                module.send(asker, kTicked,
                            "tick " + std::to_string(ticker.number) + " " + std::to_string(k));
                if (k >= count) {
                    ticker.alarm = dlk::Alarm();  // inside its own callback
                    module.send(asker, kTicked, "done " + std::to_string(ticker.number));
                }
            },
            ec);
        if (ec) module.reply(msg, kTicked, "error " + ec.message());
    });

    module.onCommand(kStop, [&](const dlk::Message& msg) {
        const bool running = static_cast<bool>(ticker.alarm);
        ticker.alarm.cancel();
        module.reply(msg, kStopped,
                     running ? "stopped " + std::to_string(ticker.number) : "stopped none");
    });

    module.onCommand(kFetch, [&](const dlk::Message& msg) {
        const dlk::ModuleId asker = msg.source;
        std::error_code ec;
        fetch = module.post(
            msg.text, "",
            [&module, asker](const dlk::TransferResult& r) {
                if (r.error) {
                    module.send(asker, kFetched, "error " + r.error.message());
                } else {
                    module.send(asker, kFetched, "ok " + std::string(r.data));
                }
            },
            ec);
        if (ec) module.reply(msg, kFetched, "error " + ec.message());
    });

    module.onCommand(kThrow,
                     [](const dlk::Message&) { throw std::runtime_error("asked to throw"); });

    module.onMessage([](const dlk::Message& msg) {
        dlk::log::info("cmd {} from module {} ignored", msg.command, msg.source);
    });

    if (std::error_code ec = module.start()) {
        std::fprintf(stderr, "dlk-example-cpp: cannot join as %s: %s\n", argc > 1 ? argv[1] : "",
                     ec.message().c_str());
        return 1;
    }
    std::printf("ready %.*s\n", static_cast<int>(module.busName().size()), module.busName().data());
    std::fflush(stdout);
    module.run();
}
