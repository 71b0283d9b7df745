// dlkctl download: one download through the library's transfer engine on
// libuv's default loop (the engine needs no bus for that).
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "dlk_inet.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/http_status.h"

namespace dlk::tools {

namespace {

// State of the single download, shared because the callbacks get no user data. runDownload fills
// in the paths and the request id, the engine's callbacks record progress and outcome, and the
// wait in runDownload ends on done or cancelled.
struct Download {
    std::string url;
    std::string dest;
    std::string reqId;
    std::string tmpCandidate;  // the engine's temporary file, when it uses one
    bool done = false;
    // Kept apart from status, because a cancelled transfer reports -28, the same value as a
    // timeout.
    bool cancelled = false;
    int status = 0;
    unsigned int size = 0;
    unsigned percent = 0;
    bool bar = false;
    std::uint64_t startNs = 0;
    std::uint64_t lastBytes = 0;
    // Time of the last rate sample, paired with lastBytes; 0 means that no sample has been taken
    // yet.
    std::uint64_t lastNs = 0;
    double rate = 0;
};
Download g_dl;
uv_timer_t g_barTimer;
uv_signal_t g_sigint;
uv_signal_t g_sigterm;

// Divides by 1024 until the value drops below it or TiB is reached. Plain bytes get no decimals:
// 512 gives "512 B", 1536 gives "1.5 KiB".
std::string humanBytes(double b) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (b >= 1024 && u < 4) {
        b /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
    return buf;
}

// An empty path or a file that cannot be examined counts as 0, so drawBar can ask about files that
// may not exist.
std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                         : 0;
}

void drawBar() {
    // onProgress keeps only a percentage, so the byte count is read from the disk. The growing
    // file may be at either path; a missing one counts as 0 and the larger size wins.
    std::uint64_t bytes =
        std::max(fileSize(g_dl.dest + "." + g_dl.reqId + ".part"), fileSize(g_dl.tmpCandidate));
    std::uint64_t now = uv_hrtime();
    // The bar is redrawn every 200 ms, but the rate is sampled at least half a second apart to
    // keep it steady. 600000 new bytes in 0.6 s make 1000000 bytes per second, shown as "976.6
    // KiB/s".
    if (now - g_dl.lastNs >= 500000000ull) {
        double secs = static_cast<double>(now - g_dl.lastNs) / 1e9;
        // The first sample has nothing to compare with, so its rate is 0. The min keeps the
        // unsigned subtraction from wrapping when the file has shrunk or gone since the last
        // sample.
        g_dl.rate = g_dl.lastNs == 0
                        ? 0
                        : static_cast<double>(bytes - std::min(bytes, g_dl.lastBytes)) / secs;
        g_dl.lastBytes = bytes;
        g_dl.lastNs = now;
    }
    constexpr int kWidth = 30;
    // At 45 percent this is 45 * 30 / 100 = 13 signs, followed by the arrow head and 16 blanks. At
    // 100 percent the 30 signs fill the bar and no arrow head is added.
    int filled = static_cast<int>(g_dl.percent > 100 ? 100 : g_dl.percent) * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '=');
    if (filled < kWidth) bar += '>';
    bar.resize(kWidth, ' ');
    std::fprintf(diag(), "\r[%s] %3u%%  %10s  %10s/s ", bar.c_str(), g_dl.percent,
                 humanBytes(static_cast<double>(bytes)).c_str(), humanBytes(g_dl.rate).c_str());
    std::fflush(diag());
}

void onProgress(const char*, const char*, uint8_t percent, void*) { g_dl.percent = percent; }

void onComplete(const char*, unsigned int size, const char*, const char*, const char*, int status,
                void*) {
    g_dl.done = true;
    g_dl.status = status;
    g_dl.size = size;
    // The timer and signal handles are still active and would keep uv_run going, so the loop has
    // to be stopped explicitly.
    uv_stop(uv_default_loop());
}

void onBarTimer(uv_timer_t*) { drawBar(); }

// Serves both SIGINT and SIGTERM. A repeated signal, or one that comes after completion, does
// nothing.
void onSignal(uv_signal_t*, int) {
    if (g_dl.done || g_dl.cancelled) return;
    g_dl.cancelled = true;
    // The engine calls onComplete at once with -28.
    InetCancelDownload(g_dl.reqId.c_str());
    uv_stop(uv_default_loop());
}

// Joins a relative path to the current directory without resolving "..": "../a" in /tmp gives
// "/tmp/../a". If the current directory cannot be read, the path comes back unchanged.
std::string absolutePath(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return p;
    return std::string(cwd) + "/" + p;
}

}  // namespace

std::string downloadStatusText(int status) {
    switch (status) {
        case 0:
            return "success (a complete 2xx reply, now in place)";
        case -1:
            return "the URL's protocol is not supported";
        case -22:
            return "the server answered with an HTTP status outside 2xx (redirects, 3xx, are not "
                   "followed: give the final URL)";
        case -3:
            return "the URL is malformed";
        case -5:
            return "the proxy name could not be resolved";
        case -6:
            return "the host name could not be resolved";
        case -7:
            return "could not connect to the server";
        case -8:
            return "the server's reply was not understood";
        case -16:
            return "HTTP/2 framing error";
        case -18:
            return "the transfer ended before the announced size (partial file)";
        case -23:
            return "the file could not be written";
        case -27:
            return "out of memory";
        case -28:
            return "timed out, stopped (slower than 10 kB/s, stalled 10 s, or over 30 minutes) or "
                   "cancelled";
        case -35:
            return "the TLS handshake failed";
        case -47:
            return "too many redirects";
        case -52:
            return "the server replied with nothing";
        case -55:
            return "sending data failed";
        case -56:
            return "receiving data failed";
        case -60:
            return "the server's certificate could not be verified";
        case -77:
            return "the CA bundle could not be read";
        default:
            return "transfer failed (libcurl code " + std::to_string(-status) + ")";
    }
}

int runDownload(Args& args, const Common& common) {
    bool quiet = args.flag("--quiet", "-q");
    std::vector<std::string> pos = args.positionals("download");
    if (pos.empty() || pos.size() > 2) {
        throw UsageError("download needs URL and at most one DEST (see dlkctl download --help)");
    }
    g_dl.url = pos[0];
    const std::size_t schemeEnd = g_dl.url.find("://");
    if (schemeEnd == std::string::npos) {
        throw UsageError("'" + g_dl.url + "' is not a URL (expected e.g. http://host/file)");
    }
    // The engine takes http and https only (in any case, as URLs allow):
    // say so rather than let its refusal read like a file problem.
    std::string scheme = g_dl.url.substr(0, schemeEnd);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
        throw UsageError("the scheme '" + g_dl.url.substr(0, schemeEnd) + "://' of " + g_dl.url +
                         " is refused: only http:// and https:// URLs are downloaded");
    }
    if (pos.size() == 2) {
        g_dl.dest = absolutePath(pos[1]);
    } else {
        std::size_t slash = g_dl.url.rfind('/');
        std::string name = slash == std::string::npos ? g_dl.url : g_dl.url.substr(slash + 1);
        if (name.empty()) throw UsageError("the URL ends in '/': give DEST");
        g_dl.dest = absolutePath(name);
    }
    std::string dir = g_dl.dest.substr(0, g_dl.dest.rfind('/'));
    if (dir.empty()) dir = "/";
    if (access(dir.c_str(), W_OK) != 0) {
        throw Failure("cannot write into " + dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (stat(g_dl.dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw Failure(g_dl.dest + " is a directory; give a file name");
    }
    if (g_dl.dest.size() > 255) throw Failure("the destination path is longer than 255 characters");
    struct stat before {};
    const bool existed = lstat(g_dl.dest.c_str(), &before) == 0;

    int rc = InetInit();
    if (rc != 0)
        throw Failure("the transfer engine did not start (code " + std::to_string(rc) + ")");
    const char* id =
        InetHttpDlFileAsync(g_dl.url.c_str(), g_dl.dest.c_str(), onComplete, onProgress, nullptr);
    if (id == nullptr) {
        InetUnInit();
        throw Failure("the engine refused the download of " + g_dl.url + " to " + g_dl.dest +
                      " (the destination or its temporary copy cannot be created there)");
    }
    g_dl.reqId = id;
    {
        std::size_t slash = g_dl.dest.rfind('/');
        const char* root = std::getenv("DLK_ROOT");
        g_dl.tmpCandidate = std::string(root != nullptr ? root : "") + "/tmp/dl/" +
                            g_dl.dest.substr(slash + 1) + "_" + g_dl.reqId + ".dl";
    }
    uv_loop_t* loop = uv_default_loop();
    g_dl.bar = !quiet && !common.json && isatty(STDERR_FILENO) != 0;
    g_dl.startNs = uv_hrtime();
    uv_timer_init(loop, &g_barTimer);
    if (g_dl.bar) uv_timer_start(&g_barTimer, onBarTimer, 0, 200);
    uv_signal_init(loop, &g_sigint);
    uv_signal_start(&g_sigint, onSignal, SIGINT);
    uv_signal_init(loop, &g_sigterm);
    uv_signal_start(&g_sigterm, onSignal, SIGTERM);
    while (!g_dl.done && !g_dl.cancelled) uv_run(loop, UV_RUN_DEFAULT);
    uv_timer_stop(&g_barTimer);
    uv_signal_stop(&g_sigint);
    uv_signal_stop(&g_sigterm);
    if (g_dl.bar) {
        if (g_dl.status == 0 && !g_dl.cancelled) g_dl.percent = 100;
        drawBar();
        std::fputc('\n', diag());
    }
    InetUnInit();
    double secs = static_cast<double>(uv_hrtime() - g_dl.startNs) / 1e9;
    // The completion gives -22 without the status: one HEAD request asks
    // the server again, so that the line can name it (and a redirect's
    // target, which the engine does not follow).
    std::optional<HttpAnswer> http;
    if (!g_dl.cancelled && g_dl.status == -22) http = headStatus(g_dl.url);

    if (common.json) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddItemToObject(o.get(), "url", cJSON_CreateString(g_dl.url.c_str()));
        cJSON_AddItemToObject(o.get(), "path", cJSON_CreateString(g_dl.dest.c_str()));
        cJSON_AddItemToObject(o.get(), "status", cJSON_CreateNumber(g_dl.status));
        cJSON_AddItemToObject(
            o.get(), "meaning",
            cJSON_CreateString(g_dl.cancelled ? "cancelled"
                                              : downloadStatusText(g_dl.status).c_str()));
        if (http) {
            cJSON_AddItemToObject(o.get(), "httpStatus",
                                  cJSON_CreateNumber(static_cast<double>(http->status)));
        }
        cJSON_AddItemToObject(o.get(), "bytes", cJSON_CreateNumber(g_dl.size));
        cJSON_AddItemToObject(o.get(), "seconds", cJSON_CreateNumber(secs));
        char* text = cJSON_PrintUnformatted(o.get());
        std::fprintf(common.out, "%s\n", text != nullptr ? text : "{}");
        cJSON_free(text);
    }
    if (g_dl.cancelled) {
        struct stat after {};
        if (!existed && lstat(g_dl.dest.c_str(), &after) != 0) {
            throw Failure(
                "download cancelled; " + g_dl.dest + " did not exist before and was not created",
                kExitInterrupted);
        }
        throw Failure("download cancelled; " + g_dl.dest + " was left as it was", kExitInterrupted);
    }
    if (g_dl.status != 0) {
        // The engine leaves the destination as it was: say what is there
        // rather than let an older file pass for this download.
        std::string left;
        struct stat after {};
        if (stat(g_dl.dest.c_str(), &after) == 0 && S_ISREG(after.st_mode)) {
            left = "; " + g_dl.dest + " was left as it was, with " +
                   humanBytes(static_cast<double>(after.st_size));
        }
        throw Failure("download of " + g_dl.url + " failed: status " + std::to_string(g_dl.status) +
                      ": " + (http ? httpAnswerText(*http) : downloadStatusText(g_dl.status)) +
                      left);
    }
    if (!common.json) {
        std::fprintf(common.out, "%s -> %s: %s in %.1f s (status 0: success)\n", g_dl.url.c_str(),
                     g_dl.dest.c_str(), humanBytes(g_dl.size).c_str(), secs);
    }
    return kExitOk;
}

}  // namespace dlk::tools
