// Configuration lookups by dotted key: the host's flattened table against
// the plain way (keep the parsed cJSON tree, walk it one segment at a time
// under a lock), on the same document and keys.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/config.h"

namespace {

// 20 sections of 10 subsections of 5 values, plus the keys the library reads.
std::string document() {
    // The outermost brace stays open here, so each section can append itself with a leading comma;
    // the return adds the last brace.
    std::string j = R"({"Global":{"ServerMode":2,"Log":{"Level":31,"File":1,"Name":"main"}})";
    for (int a = 0; a < 20; ++a) {
        j += ",\"Section" + std::to_string(a) + "\":{";
        for (int b = 0; b < 10; ++b) {
            j += (b ? "," : "") + std::string("\"Sub") + std::to_string(b) + "\":{";
            for (int c = 0; c < 5; ++c) {
                // The value encodes its position: Section7.Sub3.Value4 holds 7 * 100 + 3 * 10 + 4
                // = 734.
                j += (c ? "," : "") + std::string("\"Value") + std::to_string(c) +
                     "\":" + std::to_string(a * 100 + b * 10 + c);
            }
            j += "}";
        }
        j += "}";
    }
    return j + "}";
}

// The last key is a deliberate miss: its parent Log exists, so the tree walk fails only at the
// third segment.
const std::vector<std::string> kKeys = {"Global.ServerMode", "Global.Log.Level",
                                        "Section7.Sub3.Value4", "Section19.Sub9.Value0",
                                        "Global.Log.Missing"};

// Does not own root: the caller parses the tree before the first get() and deletes it after the
// last.
struct TreeConfig {
    std::mutex lock;
    cJSON* root = nullptr;

    int get(const char* key, int def) {
        std::lock_guard guard(lock);
        const cJSON* node = root;
        const char* p = key;
        char part[128];
        while (node != nullptr && *p != '\0') {
            const char* dot = std::strchr(p, '.');
            size_t n = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
            // A segment may have at most 127 characters, which leaves room for the terminator
            // cJSON needs.
            if (n >= sizeof part) return def;
            std::memcpy(part, p, n);
            part[n] = '\0';
            node = cJSON_GetObjectItemCaseSensitive(node, part);
            // After the last segment p lands on the terminator, which ends the loop.
            p = dot ? dot + 1 : p + n;
        }
        // A missing segment leaves node null, which cJSON_IsNumber rejects, so absent and
        // non-numeric values both give def.
        return cJSON_IsNumber(node) ? node->valueint : def;
    }
};

std::string writeDocument() {
    // mkstemp writes the unique name into this array, so it must be writable.
    char path[] = "/tmp/dlk-host-bench-XXXXXX";
    int fd = mkstemp(path);
    std::string doc = document();
    if (fd >= 0) {
        if (write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) path[0] = '\0';
        close(fd);
    }
    return path;
}

void BM_Baseline_CjsonTreeWalk(benchmark::State& state) {
    TreeConfig cfg;
    std::string doc = document();
    cfg.root = cJSON_Parse(doc.c_str());
    size_t i = 0;
    for (auto _ : state) {
        // Rotating through the keys makes the reported time an average over hits of different
        // depth and one miss.
        benchmark::DoNotOptimize(cfg.get(kKeys[i++ % kKeys.size()].c_str(), -1));
    }
    cJSON_Delete(cfg.root);
}
BENCHMARK(BM_Baseline_CjsonTreeWalk);

void BM_Ours_FlattenedTable(benchmark::State& state) {
    const std::string path = writeDocument();
    dlk::host::configLoadFile(path);
    // The file is gone before timing starts; only the load needs it.
    std::remove(path.c_str());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dlk::host::configInt(kKeys[i++ % kKeys.size()].c_str()));
    }
}
BENCHMARK(BM_Ours_FlattenedTable);

// Prints baseline / ours after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            // Time per iteration; a later matching run overwrites an earlier one.
            if (name.find("Baseline") != std::string::npos) baseline_ = r.GetAdjustedCPUTime();
            if (name.find("Ours") != std::string::npos) ours_ = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Both stay 0 until their benchmark reports, so a filter that skips one prints no ratio.
        // With 200 ns against 50 ns it prints 4.00x.
        if (baseline_ > 0 && ours_ > 0) {
            std::printf("config lookup: baseline / ours = %.2fx\n", baseline_ / ours_);
        }
    }

private:
    double baseline_ = 0;
    double ours_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Must precede the run, since it parses the benchmark flags, such as the filter.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
