// How fast dlkctl keeps up with a busy bus and a chatty collector: the
// monitor's per-message work (decode, drop marks, text form) and logcat's
// per-datagram work (decode, gap check, escaped text), each beside a bare
// baseline that does only the unavoidable part (libdbus argument parsing
// and a printf line; a header decode and a copy).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/log_datagram.h"

namespace {

using namespace dlk::tools;

// Builds the one message that both monitor benchmarks reuse. The sender is set by hand because no
// bus carries the message and fills it in. The caller owns the returned reference and must unref
// it. The arguments are four uint32 values and a string, in the order BM_MonitorBaseline reads
// them.
DBusMessage* apiMessage() {
    DBusMessage* m = dbus_message_new_method_call("quorvia.dlk.player", "/quorvia/dlk/player",
                                                  "quorvia.dlk.Tornvale", "API");
    dbus_message_set_sender(m, ":1.7");
    dbus_uint32_t src = 1, mask = 0x10, cmd = 0x1001, len = 54;
    const char* text = "{\"alarm\":\"EVERY_TIME\",\"timer\":1,\"ring\":2,\"at\":\"23:01:22\"}";
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32,
                             &cmd, DBUS_TYPE_UINT32, &len, DBUS_TYPE_STRING, &text,
                             DBUS_TYPE_INVALID);
    return m;
}

void BM_MonitorBaseline(benchmark::State& state) {
    DBusMessage* m = apiMessage();
    char line[512];
    for (auto _ : state) {
        dbus_uint32_t a, b, c, d;
        const char* text;
        // The string is not copied: text points into m, so it must not be freed and is valid only
        // while m lives.
        dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &a, DBUS_TYPE_UINT32, &b,
                              DBUS_TYPE_UINT32, &c, DBUS_TYPE_UINT32, &d, DBUS_TYPE_STRING, &text,
                              DBUS_TYPE_INVALID);
        int n =
            std::snprintf(line, sizeof line, "%u -> %s mask 0x%08x cmd 0x%04x size %u\n    %s\n", a,
                          dbus_message_get_destination(m), b, c, d, text);
        benchmark::DoNotOptimize(n);
    }
    dbus_message_unref(m);
}
BENCHMARK(BM_MonitorBaseline);

void BM_MonitorDlkctl(benchmark::State& state) {
    DBusMessage* m = apiMessage();
    OwnerTable owners;
    // Filled before the loop, so building the table is not timed. Entry 1 matches the message's
    // src and its sender ":1.7"; entry 4 is the number of the bit set in mask 0x10.
    owners[1] = ":1.7";
    owners[4] = ":1.9";
    Common common;
    for (auto _ : state) {
        auto d = decodeProtocolMessage(m);
        classifyDrops(d->view, owners);
        std::string line = formatMessage(d->view, common);
        benchmark::DoNotOptimize(line.data());
    }
    dbus_message_unref(m);
}
BENCHMARK(BM_MonitorDlkctl);

std::string datagram() {
    // The header takes 18 bytes: a 16-bit number at offset 0 and four 32-bit values from offset 2
    // (2 + 4 * 4), all in network byte order. The text follows directly.
    std::string d(18, '\0');
    std::uint16_t seq = htons(7);
    std::uint32_t v[4] = {htonl(812), htonl(1797807678u), htonl(123456), htonl(0x10)};
    std::memcpy(d.data(), &seq, 2);
    std::memcpy(d.data() + 2, v, 16);
    return d +
           "[alarm_service.cpp] - tick(209):Readd Timer: 1 at [2026-12-20 23:01:26], repMode = "
           "EVERY_TIME\n";
}

void BM_LogcatBaseline(benchmark::State& state) {
    std::string d = datagram();
    for (auto _ : state) {
        std::uint32_t pid;
        std::memcpy(&pid, d.data() + 2, 4);
        std::string text(d.data() + 18, d.size() - 18);
        // Storing the swapped value back keeps the byte order conversion in the timed work.
        benchmark::DoNotOptimize(pid = ntohl(pid));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_LogcatBaseline);

void BM_LogcatDlkctl(benchmark::State& state) {
    std::string d = datagram();
    SequenceTracker tracker;
    // The tracker gets this counter and not the number inside the datagram, which is the same on
    // every pass. It therefore sees 0, 1, 2 and so on, wrapping from 65535 to 0.
    std::uint16_t seq = 0;
    for (auto _ : state) {
        auto r = decodeLogDatagram(reinterpret_cast<const unsigned char*>(d.data()), d.size());
        benchmark::DoNotOptimize(tracker.note(10001, r->pid, seq++));
        std::string text = printableText(r->text, 8192);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_LogcatDlkctl);

// Prints ours / baseline for each pair after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The time is per iteration in the run's own unit. The pairs keep the default nanoseconds,
        // which the text and the 1e9 in ratio() rely on.
        for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("monitor", "BM_MonitorDlkctl", "BM_MonitorBaseline");
        ratio("logcat", "BM_LogcatDlkctl", "BM_LogcatBaseline");
    }

private:
    void ratio(const char* what, const char* ours, const char* base) {
        // A benchmark filter can leave out half of a pair. Checking first also keeps operator[]
        // from inserting a zero time to divide by.
        if (times_.count(ours) == 0 || times_.count(base) == 0) return;
        // A ratio above 1 means dlkctl costs more than the baseline. At 2000 ns per item the rate
        // is 1e9 / 2000 = 500000 items/s.
        std::printf("%s: dlkctl %.0f ns, baseline %.0f ns per item, ratio %.2f (%.0f items/s)\n",
                    what, times_[ours], times_[base], times_[ours] / times_[base],
                    1e9 / times_[ours]);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
