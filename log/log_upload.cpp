#include "log/log_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/device_paths.h"
#include "common/library_log.h"
#include "dlk_host.h"
#include "dlk_inet.h"
#include "log/log_backup_report.h"
#include "log/log_config.h"
#include "log/log_mac.h"
#include "log/log_pack.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

// One upload at a time: the two per-call form values and the archives
// themselves are shared by every caller.
std::mutex g_uploadLock;
bool g_macFilled = false;  // guarded by g_uploadLock

constexpr const char* kMacCommand = "ifconfig wlan0 | grep HWaddr | awk '{print $5}'";

// The path as one shell word: unchanged when it has only characters that
// the shell takes literally (so the device's command text stays exactly as
// it is), otherwise in single quotes, each quote in it written as '\''.
// A DLK_ROOT holding ";touch X;" then names a directory, not commands.
std::string shellWord(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                    c == ':' || c == '@' || c == '%';
        if (!safe) plain = false;
    }
    if (plain) return path;
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void fillDatetime(std::time_t now) {
    setPostValue(g_PostLogParams[kPostDatetime], reportDatetime(now).c_str());
}

// A text shorter than two characters is no content: the field carries an
// empty JSON object instead.
void fillContent(const char* content) {
    bool given = content != nullptr && content[0] != '\0' && content[1] != '\0';
    setPostValue(g_PostLogParams[kPostContent], given ? content : "{}");
}

// Posts one archive; deletes it only when the server took it (a 2xx reply:
// the upload reports any other status as a failure, -22), so an archive the
// server refused stays for the next call.
int uploadArchive(const char* url, const std::string& path) {
    int rc = InetHttpUploadFileSync(url, path.c_str(), g_pLogParamsArray);
    const char* shownUrl = url != nullptr ? url : "";
    if (rc == 0) {
        DLK_LOGD("Upload Log Data [%s] To Server [%s]\n", path.c_str(), shownUrl);
        ::unlink(path.c_str());
    } else {
        DLK_LOGE("Upload Log Data [%s] To Server [%s]\n", path.c_str(), shownUrl);
    }
    return rc;
}

}  // namespace

int postLogFile(const char* content) {
    std::lock_guard<std::mutex> lock(g_uploadLock);
    const char* url = GetCurServerAddr(HOST_SERVER_LOG_UPLOAD);
    std::time_t now = std::time(nullptr);

    // The command text is the device's, with its leading space; only the
    // directory it lives in follows DLK_ROOT, as one quoted word. What the
    // script writes becomes a log line, never output of the module.
    const std::string script = paths::resolve(paths::kLogPackScript);
    int result = runLogPackCommand(" " + shellWord(script), script);

    std::string tmpArchive = paths::resolve(paths::kLogArchiveTmp);
    std::string nandArchive = paths::resolve(paths::kLogArchiveNand);
    bool haveTmp = fileExists(tmpArchive);
    if (!haveTmp && !fileExists(nandArchive)) return kNoLogArchive;

    readHostIdentity();
    if (!g_macFilled) {
        setPostValue(g_PostLogParams[kPostMac], readMacText(kMacCommand, "wlan0").c_str());
        g_macFilled = true;
    }
    fillDatetime(now);
    fillContent(content);

    // Both archives are tried, the temporary one first. 0 only when every
    // archive tried was taken: a failure of the first is not hidden by a
    // success of the second (the failure of the last one tried wins).
    int failure = 0;
    if (haveTmp) {
        result = uploadArchive(url, tmpArchive);
        failure = result;
    }
    if (!fileExists(nandArchive)) return result;
    int last = uploadArchive(url, nandArchive);
    return last != 0 ? last : failure;
}

}  // namespace dlk::log
