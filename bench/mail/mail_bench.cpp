// Costs of the log backup, each beside its baseline in the same run:
//  - composing one report (subject and HTML summary) with std::string
//    appends, against formatting the same texts into a growable C buffer
//    that starts at 100 bytes and is formatted again when it must grow;
//  - the output thread's restart of a full log file: moving it aside and
//    queueing it for the backup worker, against emptying it in place (the
//    moved file is deleted later by the worker, outside the timing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "log/log_backup.h"
#include "log/log_backup_report.h"
#include "log/log_file.h"
#include "log/log_state.h"

namespace {

namespace lg = dlk::log;

const lg::ReportFacts kFacts{4,
                             812,
                             "ctrl",
                             "CHIP-0042-ABCDEF",
                             "SERIAL-7-0000",
                             "aa:bb:cc:dd:ee:ff\n",
                             "0123456789abcdef0123456789abcdef",
                             0x11F,
                             "2026-12-20 22:45:00"};

// ---- report composition ----------------------------------------------------

// A growable text as C code keeps one: 100 bytes at first; a format that
// does not fit grows the buffer to its measured length and runs again.
struct GrowText {
    char* buf = static_cast<char*>(std::malloc(100));
    std::size_t cap = 100, len = 0;
    ~GrowText() { std::free(buf); }
    void printf(const char* fmt, ...) {
        for (;;) {
            va_list ap;
            va_start(ap, fmt);
            int n = std::vsnprintf(buf + len, cap - len, fmt, ap);
            va_end(ap);
            if (n < 0) std::exit(-1);
            if (static_cast<std::size_t>(n) < cap - len) {
                len += static_cast<std::size_t>(n);
                return;
            }
            cap = len + static_cast<std::size_t>(n) + 1;
            buf = static_cast<char*>(std::realloc(buf, cap));
            if (buf == nullptr) std::exit(-1);
        }
    }
};

#define ROW(label, conv) "<tr><td><b>" label "</b><br /></td><td>" conv "<br /></td></tr>"
constexpr const char* kBodyFormat =
    "<html><body>\r\n<p><span style=\"font-size:24px;\"><strong>Summary "
    "information</strong></span><span style=\"font-size:24px;\">:</span></p><p><br "
    "/></p><p><table style=\"width:35%%;\" cellpadding=\"2\" cellspacing=\"0\" border=\"1\" "
    "bordercolor=\"#000000\"><tbody>" ROW("Items", "%u") ROW("Process PID", "%d")
        ROW("Process Name", "%s") ROW("CPU ID", "%s") ROW("Serial", "%s") ROW("Mac Address", "%s")
            ROW("File Checksum", "%s") ROW("Log Level", "0x%08X")
                ROW("Datetime", "%s") "</tbody></table></p></body></html>\r\n";

void BM_ReportCompose_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        GrowText subject, body;
        subject.printf("Log [%s]-[%s]-[%s]", kFacts.procName, kFacts.cpuSerial, kFacts.datetime);
        body.printf(kBodyFormat, kFacts.index, kFacts.pid, kFacts.procName, kFacts.cpuId,
                    kFacts.cpuSerial, kFacts.mac, kFacts.checksum, kFacts.levelMask,
                    kFacts.datetime);
        benchmark::DoNotOptimize(subject.buf);
        benchmark::DoNotOptimize(body.buf);
    }
}

void BM_ReportCompose_Ours(benchmark::State& state) {
    for (auto _ : state) {
        std::string subject = lg::reportSubject(kFacts);
        std::string body = lg::reportBody(kFacts);
        benchmark::DoNotOptimize(subject.data());
        benchmark::DoNotOptimize(body.data());
    }
}

// ---- restart of a full log file --------------------------------------------

std::string g_full(0x100000 + 4096, 'l');

void fillLogFile() {
    std::fwrite(g_full.data(), 1, g_full.size(), lg::g_LogProcessInfo.pLogFile);
    std::fflush(lg::g_LogProcessInfo.pLogFile);
}

void BM_FullFileRestart_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fillLogFile();
        state.ResumeTiming();
        // Emptying in place: the file's lines are gone.
        std::fclose(lg::g_LogProcessInfo.pLogFile);
        lg::openLogFile();
    }
}

void BM_FullFileRestart_Ours(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fillLogFile();
        state.ResumeTiming();
        lg::restartLogFile();
        state.PauseTiming();
        // Taken away unarchived, as if it had been mailed.
        for (const auto& item : lg::testing::backupItems()) lg::removeItem(item.key);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ReportCompose_Baseline);
BENCHMARK(BM_ReportCompose_Ours);
BENCHMARK(BM_FullFileRestart_Baseline)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullFileRestart_Ours)->Iterations(300)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios(std::ostream& out) {
        out << "\nratios (ours / baseline, time per operation):\n";
        for (const auto& [name, t] : times_) {
            auto pos = name.find("_Ours");
            if (pos == std::string::npos) continue;
            std::string base = name.substr(0, pos) + "_Baseline" + name.substr(pos + 5);
            auto b = times_.find(base);
            if (b == times_.end() || b->second <= 0) continue;
            out << "  " << name.substr(3, pos - 3) << ": " << t / b->second << "x (" << t << " vs "
                << b->second << ")\n";
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/dlk-mail-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    std::string dir = pattern;
    if (chdir(dir.c_str()) != 0) return 1;
    std::snprintf(lg::g_LogProcessInfo.logPath, sizeof lg::g_LogProcessInfo.logPath,
                  "./bench_%d.log", static_cast<int>(getpid()));
    lg::openLogFile();
    if (lg::g_LogProcessInfo.pLogFile == nullptr) return 1;

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(std::cout);
    benchmark::Shutdown();

    std::fclose(lg::g_LogProcessInfo.pLogFile);
    (void)unlink(lg::g_LogProcessInfo.logPath);
    (void)chdir("/");
    (void)rmdir(dir.c_str());
    return 0;
}
