// Ring buffer and hex dump speed, each beside its baseline in the same run:
//  - __kfifo_in + __kfifo_out of one block against one memcpy of the block;
//  - format_hex_buf of 1 MiB against a plain snprintf loop producing the
//    same text (checked equal before timing);
//  - format_hex_buf of 64 MiB against the xxd program on the same 64 MiB;
//    the first call in the process (before any other benchmark: its output
//    lands in memory the process never had) is timed on its own and printed
//    beside the later calls, since a module that dumps once pays exactly
//    that call.
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dlk_hex.h"
#include "dlk_kfifo.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that xxd runs with
// this process's environment.
extern char** environ;

namespace {

constexpr int kMiB = 1 << 20;
constexpr int kBigDump = 64 * kMiB;

// The fixed seed gives the same bytes on every call and in every run, so paired benchmarks work on
// equal input.
std::vector<unsigned char> randomBytes(size_t n) {
    std::vector<unsigned char> v(n);
    std::mt19937 gen(42);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

void BM_KfifoInOut(benchmark::State& state) {
    const auto n = static_cast<unsigned>(state.range(0));
    // The fifo works in this memory, so the vector has to outlive it. The largest block, 65536
    // bytes, fits four times.
    std::vector<unsigned char> memory(256 * 1024);
    __kfifo fifo{};
    if (__kfifo_init(&fifo, memory.data(), static_cast<unsigned>(memory.size()), 1) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    const auto src = randomBytes(n);
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        // Each block is taken out before the next goes in, so the fifo is empty again after every
        // pass and never fills up.
        benchmark::DoNotOptimize(__kfifo_in(&fifo, src.data(), n));
        benchmark::DoNotOptimize(__kfifo_out(&fifo, dst.data(), n));
        benchmark::ClobberMemory();
    }
    // The block counts once although it is copied in and out, which matches the byte count of the
    // single memcpy.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Memcpy(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    const auto src = randomBytes(n);
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        // Makes the compiler assume that memory is read here, since nothing else looks at dst.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// The sizes become part of the run names, such as "BM_KfifoInOut/64". The list in main looks the
// results up by those names, so both must change together.
BENCHMARK(BM_KfifoInOut)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(65536);

// The same dump (offset prefix, rows of 16, groupsize, ASCII) with one
// snprintf per line head, per byte and per ASCII character.
std::string snprintfDump(const unsigned char* buf, int len, int groupsize) {
    std::string out;
    // A full row of single bytes takes 10 characters of offset, 49 of padded hex, 16 of ASCII and
    // a newline: 76 for 16 bytes, or 4.75 per byte, so 5 avoids regrowth for full rows.
    out.reserve(static_cast<size_t>(len) * 5);
    char tmp[32];
    for (int i = 0; i < len; i += 16) {
        const int n = std::min(16, len - i);
        std::snprintf(tmp, sizeof tmp, "%.8x: ", static_cast<unsigned>(i));
        out += tmp;
        const size_t start = out.size();
        // A row with an odd number of bytes falls back to single bytes even when groupsize is 2:
        // with len 21 the last row has 5 bytes and is not grouped.
        const bool grouped = groupsize == 2 && n % 2 == 0;
        for (int j = 0; j < n; j += grouped ? 2 : 1) {
            if (grouped) {
                // The pair is read in host byte order, so on a little-endian machine the bytes 12
                // 34 print as 3412. The memcpy avoids an unaligned access.
                uint16_t v;
                std::memcpy(&v, buf + i + j, 2);
                std::snprintf(tmp, sizeof tmp, "%s%4.4x", j ? " " : "", v);
            } else {
                std::snprintf(tmp, sizeof tmp, "%s%02x", j ? " " : "", buf[i + j]);
            }
            out += tmp;
        }
        // The hex part is padded to column - 1 characters. Single bytes always pad to 49, so the
        // ASCII parts line up. Grouped rows depend on n: 16 bytes pad to 41, but a last row of 4
        // bytes pads to 5 * 2 + 2 - 1 = 11.
        const size_t column = grouped ? static_cast<size_t>(5 * (n / 2) + 2) : 50;
        while (out.size() - start < column - 1) out += ' ';
        for (int j = 0; j < n; ++j) {
            const unsigned char c = buf[i + j];
            std::snprintf(tmp, sizeof tmp, "%c", (c >= 0x20 && c <= 0x7e) ? c : '.');
            out += tmp;
        }
        out += '\n';
    }
    return out;
}

const std::vector<unsigned char>& oneMiB() {
    // Built on the first call, then shared, so both 1 MiB benchmarks format the same bytes and
    // neither times their creation.
    static const auto data = randomBytes(kMiB);
    return data;
}

void BM_FormatHexBuf(benchmark::State& state) {
    const auto& data = oneMiB();
    const auto group = static_cast<int>(state.range(0));
    for (auto _ : state) {
        char* text = format_hex_buf("", 0, 16, group, data.data(), kMiB, 1);
        benchmark::DoNotOptimize(text);
        // The text is allocated anew by each call and belongs to the caller. Releasing it inside
        // the loop makes allocation and release part of the measured time.
        std::free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_SnprintfHexLoop(benchmark::State& state) {
    const auto& data = oneMiB();
    const auto group = static_cast<int>(state.range(0));
    {
        // The inner block frees this text before timing starts. A null result is caught first, so
        // it never reaches the comparison.
        std::unique_ptr<char, decltype(&std::free)> ours(
            format_hex_buf("", 0, 16, group, data.data(), kMiB, 1), &std::free);
        if (!ours || snprintfDump(data.data(), kMiB, group) != ours.get()) {
            state.SkipWithError("the snprintf loop does not produce the same text");
            return;
        }
    }
    for (auto _ : state) {
        std::string text = snprintfDump(data.data(), kMiB, group);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

BENCHMARK(BM_FormatHexBuf)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnprintfHexLoop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 64 MiB in a private temporary directory, shared by both big-dump benchmarks.
struct BigInput {
    // The bytes are generated first and exist even if the file cannot be written. Any failure
    // after that leaves ok false, which stops only the xxd benchmark.
    BigInput() : data(randomBytes(kBigDump)) {
        char tmpl[] = "/tmp/dlk-hexbench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        path = dir + "/input.bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
        // fclose stands first so that the file is closed even after a short write. Its result
        // counts because buffered data may fail to reach the file only then.
        ok = std::fclose(f) == 0 && ok;
    }
    ~BigInput() {
        // The file goes before the directory, since rmdir removes only an empty one.
        if (!path.empty()) unlink(path.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
    std::vector<unsigned char> data;
    std::string dir, path;
    bool ok = false;
};

BigInput& bigInput() {
    // Created by the first benchmark that asks for it, before its timed loop, and destroyed at
    // normal process exit, which removes the temporary file. A run that filters out both big
    // benchmarks writes nothing.
    static BigInput input;
    return input;
}

void BM_FormatHexBuf64MiB(benchmark::State& state) {
    auto& in = bigInput();
    for (auto _ : state) {
        char* text = format_hex_buf("", 0, 16, static_cast<int>(state.range(0)), in.data.data(),
                                    kBigDump, 1);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigDump);
}

// One run of xxd over the file, its output thrown away; wall time of the
// whole process.
void BM_Xxd64MiB(benchmark::State& state) {
    auto& in = bigInput();
    if (!in.ok || access("/usr/bin/xxd", X_OK) != 0) {
        state.SkipWithError("no input file or no /usr/bin/xxd");
        return;
    }
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("xxd"), const_cast<char*>(in.path.c_str()), nullptr};
        // The clock covers process creation, the run and the wait for its end, but not the setup
        // of the file actions.
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, "/usr/bin/xxd", &actions, nullptr, argv, environ);
        int status = 0;
        // Waits only after a successful spawn; with pid still -1 the call would mean any child.
        if (rc == 0) waitpid(pid, &status, 0);
        const auto stop = std::chrono::steady_clock::now();
        posix_spawn_file_actions_destroy(&actions);
        // rc is tested first because status stays 0 after a failed spawn and would read as a clean
        // exit.
        if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("xxd failed");
            return;
        }
        // UseManualTime makes the library take this value, in seconds, as the iteration's time.
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    // The cast comes before the multiplication because 32 iterations of 64 MiB already make 2^31,
    // too much for an int.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigDump);
}

// Medians of three repetitions: the machine's first large blocks (and xxd's
// first read of the file) cost more than the steady state.
BENCHMARK(BM_FormatHexBuf64MiB)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);
BENCHMARK(BM_Xxd64MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Console output as usual, and the real time per iteration of every run kept
// for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Failed runs are left out, so ratio() prints no line for them. Times are in each
            // run's own unit, so both halves of a pair must use the same one.
            if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // How many times faster `ours` is than `base` (same bytes per iteration).
    // A name stands for its own run, or for the median of its repetitions.
    void ratio(const char* what, const std::string& ours, const std::string& base) const {
        // find() returns 0 for a name without a result. With ours at 4 ms and the base at 10 ms
        // the line shows 2.50x.
        const double a = find(ours), b = find(base);
        if (a <= 0 || b <= 0) return;
        std::printf("%-58s %6.2fx\n", what, b / a);
    }

    // A run's time per iteration (or its repetitions' median), 0 if none.
    double time(const std::string& name) const { return find(name); }

private:
    // An exact name wins. Otherwise the name is a prefix, and the first key that starts with it
    // and ends in "_median" is used; the size test keeps the subtraction from wrapping on short
    // keys.
    double find(const std::string& name) const {
        if (auto it = times_.find(name); it != times_.end()) return it->second;
        for (const auto& [key, time] : times_) {
            if (key.rfind(name, 0) == 0 && key.size() >= 7 &&
                key.compare(key.size() - 7, 7, "_median") == 0)
                return time;
        }
        return 0;
    }

    std::map<std::string, double> times_;
};

// The wall time of one format_hex_buf of the 64 MiB input, in ms (0 when it
// failed).
double timeBigDump(int groupsize) {
    auto& in = bigInput();
    const auto start = std::chrono::steady_clock::now();
    char* text = format_hex_buf("", 0, 16, groupsize, in.data.data(), kBigDump, 1);
    const auto stop = std::chrono::steady_clock::now();
    if (text == nullptr) return 0;
    benchmark::DoNotOptimize(text);
    std::free(text);
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bigInput();  // the input exists before the first call is timed
    const double firstMs = timeBigDump(1);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nspeed relative to the baseline (higher is faster):\n");
    for (const char* n : {"64", "4096", "65536"}) {
        const std::string what = std::string("__kfifo_in+__kfifo_out vs one memcpy, ") + n + " B";
        reporter.ratio(what.c_str(), std::string("BM_KfifoInOut/") + n,
                       std::string("BM_Memcpy/") + n);
    }
    reporter.ratio("format_hex_buf vs snprintf loop, 1 MiB, bytes", "BM_FormatHexBuf/1",
                   "BM_SnprintfHexLoop/1");
    reporter.ratio("format_hex_buf vs snprintf loop, 1 MiB, 2-byte groups", "BM_FormatHexBuf/2",
                   "BM_SnprintfHexLoop/2");
    reporter.ratio("format_hex_buf vs xxd, 64 MiB, bytes (input rate)", "BM_FormatHexBuf64MiB/1/",
                   "BM_Xxd64MiB/");
    reporter.ratio("format_hex_buf vs xxd, 64 MiB, 2-byte groups (input rate)",
                   "BM_FormatHexBuf64MiB/2/", "BM_Xxd64MiB/");
    const double laterMs = reporter.time("BM_FormatHexBuf64MiB/1/");
    std::printf(
        "\nformat_hex_buf, 64 MiB, bytes: first call in the process %.1f ms; later calls %.1f ms "
        "(median of the repetitions); first / later %.2fx\n",
        firstMs, laterMs, laterMs > 0 ? firstMs / laterMs : 0.0);
    benchmark::Shutdown();
    return 0;
}
