// Start-up helper of the bus benchmark: a module as a device runs it (the
// shared libdlk and its whole dependency closure), which joins the private
// bus as NAME and exits at once. It prints
//   RESULT load_us=A init_us=B owned_us=C
// A: from the parent's fork (DLK_BENCH_SPAWN_NS, CLOCK_MONOTONIC) to main();
// B: DBusWithLibuvInit from call to return; C: fork to that return (the
// name is owned then).
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dlk.h"
#include "support/test_host.h"

namespace {

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int onMessage(uv_loop_t*, DBusConnection*, BusMessage*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    const int64_t mainNs = monotonicNs();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BUSNAME (a helper of bus_bench)\n", argv[0]);
        return 2;
    }
    const char* spawn = std::getenv("DLK_BENCH_SPAWN_NS");
    const int64_t spawnNs = spawn != nullptr ? std::atoll(spawn) : mainNs;
    dlk::testhost::setInt("Global.ServerMode", 2);
    DLK_DisableLogOut();
    int err = 0;
    const int64_t t0 = monotonicNs();
    DBusConnection* conn =
        DBusWithLibuvInit(uv_default_loop(), argv[1], onMessage, nullptr, nullptr, &err);
    const int64_t t1 = monotonicNs();
    if (conn == nullptr) {
        std::printf("FAIL %d\n", err);
        return 1;
    }
    std::printf("RESULT load_us=%.1f init_us=%.1f owned_us=%.1f\n",
                static_cast<double>(mainNs - spawnNs) / 1e3, static_cast<double>(t1 - t0) / 1e3,
                static_cast<double>(t1 - spawnNs) / 1e3);
    std::fflush(stdout);
    _exit(0);
}
