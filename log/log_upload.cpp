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
#include "common/log_prefix.h"
#include "dlk_host.h"
#include "dlk_inet.h"
#include "log/log_backup_report.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

// One upload at a time: the two per-call form values and the archives
// themselves are shared by every caller.
std::mutex g_uploadLock;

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

// Posts one archive; deletes it when the server took it.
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
    // directory it lives in follows DLK_ROOT.
    std::string command = " " + paths::resolve(paths::kLogPackScript);
    int result = std::system(command.c_str());

    std::string tmpArchive = paths::resolve(paths::kLogArchiveTmp);
    std::string nandArchive = paths::resolve(paths::kLogArchiveNand);
    bool haveTmp = fileExists(tmpArchive);
    if (!haveTmp && !fileExists(nandArchive)) return kNoLogArchive;

    fillDatetime(now);
    fillContent(content);

    // Both archives are tried, the temporary one first; the result is that
    // of the last one tried.
    if (haveTmp) result = uploadArchive(url, tmpArchive);
    if (!fileExists(nandArchive)) return result;
    return uploadArchive(url, nandArchive);
}

}  // namespace dlk::log
