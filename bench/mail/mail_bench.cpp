// Costs of the log backup, each beside its baseline in the same run:
//  - composing one report (subject and HTML summary) with std::string
//    appends, against formatting the same texts into a growable C buffer
//    that starts at 100 bytes and is formatted again when it must grow;
//  - the output thread's restart of a full log file, against emptying it in
//    place: by default (no mail delivery) the full file is renamed to
//    "<name>.1", replacing the previous one, whose removal is part of the
//    rename; with mail delivery configured it is moved aside and queued for
//    the backup worker, and the worker's later removal of the moved file
//    (once mailed) is charged to the restart as well, since every restart
//    costs it sooner or later.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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

// The default: mail delivery not configured, the previous file kept as
// "<name>.1".
void BM_FullFileRestart_Ours(benchmark::State& state) {
    lg::g_bEnMailBackup.store(0);
    for (auto _ : state) {
        state.PauseTiming();
        fillLogFile();
        state.ResumeTiming();
        lg::restartLogFile();
    }
    if (!lg::testing::backupItems().empty()) state.SkipWithError("a restart queued a backup");
}

// Mail delivery configured: moved aside and queued, then removed as the
// worker removes it once it is mailed (the mail itself is not sent).
void BM_FullFileRestart_OursMailQueue(benchmark::State& state) {
    lg::g_bEnMailBackup.store(1);
    lg::prepareBackupWorker();
    if (!lg::backupDeliveryConfigured()) {
        state.SkipWithError("mail delivery is not configured");
        return;
    }
    std::size_t queued = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fillLogFile();
        state.ResumeTiming();
        lg::restartLogFile();
        const auto items = lg::testing::backupItems();
        queued += items.size();
        for (const auto& item : items) lg::removeItem(item.key);
    }
    lg::g_bEnMailBackup.store(0);
    if (queued != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("not every restart queued its file");
    }
}

BENCHMARK(BM_ReportCompose_Baseline);
BENCHMARK(BM_ReportCompose_Ours);
BENCHMARK(BM_FullFileRestart_Baseline)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullFileRestart_Ours)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullFileRestart_OursMailQueue)->Iterations(300)->Unit(benchmark::kMicrosecond);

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
            // "X_OursV/args" is compared with "X_BaselineV/args", or with
            // "X_Baseline/args" when V is a variant of ours only.
            const std::string prefix = name.substr(0, pos);
            const std::size_t slash = std::min(name.find('/', pos), name.size());
            const std::string variant = name.substr(pos + 5, slash - pos - 5);
            const std::string args = name.substr(slash);
            auto b = times_.find(prefix + "_Baseline" + variant + args);
            if (b == times_.end()) b = times_.find(prefix + "_Baseline" + args);
            if (b == times_.end() || b->second <= 0) continue;
            out << "  " << name.substr(3) << ": " << t / b->second << "x (" << t << " vs "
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
    // A complete mail account (never used to send) for the queueing variant.
    const std::string config = dir + "/config.json";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fputs(
            "{\"Global\":{\"Log\":{\"LogToEMail\":{\"Server\":\"127.0.0.1\",\"Port\":25,"
            "\"User\":\"bench\",\"Password\":\"bench\",\"EMail\":\"bench@localhost\"}}}}",
            f);
        std::fclose(f);
    }
    setenv("DLK_CONFIG", config.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(std::cout);
    benchmark::Shutdown();

    std::fclose(lg::g_LogProcessInfo.pLogFile);
    (void)unlink(lg::g_LogProcessInfo.logPath);
    (void)unlink((std::string(lg::g_LogProcessInfo.logPath) + ".1").c_str());
    (void)unlink(config.c_str());
    (void)chdir("/");
    (void)rmdir(dir.c_str());
    return 0;
}
