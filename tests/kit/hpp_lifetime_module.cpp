// A module on <dlk.hpp> whose Module object is destroyed while it is
// started, as a module developer might do by mistake:
//
//   hpp_lifetime_module NAME
//
// prints "ready" once joined. Command 0x3101 destroys the Module from inside
// its own handler, then tries a second Module for the same name and prints
// "second <its start-up error>"; the process keeps running its loop.
#include <cstdio>
#include <memory>
#include <string>

#include "dlk.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string name = argv[1];
    auto module = std::make_unique<dlk::Module>(name);
    module->onCommand(0x3101, [&](const dlk::Message&) {
        module.reset();
        dlk::Module second(name);
        const std::error_code ec = second.start();
        std::printf("second %s\n", ec ? ec.message().c_str() : "started");
        std::fflush(stdout);
    });
    if (std::error_code ec = module->start()) {
        std::printf("FAIL %s\n", ec.message().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    RunUVLoop();
    return 0;
}
