#include "log/log_file.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "log/log_backup.h"
#include "log/log_state.h"

namespace dlk::log {

namespace {

// procName with every glob character escaped, so it matches only itself.
std::string globEscaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::strchr("*?[]\\", *p) != nullptr) out.push_back('\\');
        out.push_back(*p);
    }
    return out;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

struct GlobResult {
    glob_t g{};
    ~GlobResult() { globfree(&g); }
};

}  // namespace

void deleteEarlierLogs(const char* dir, const char* procName) noexcept {
    try {
        std::string prefix = std::string(dir) + "/" + procName + "_";
        std::string pattern = globEscaped(dir) + "/" + globEscaped(procName) + "_*.log";
        GlobResult found;
        if (glob(pattern.c_str(), 0, nullptr, &found.g) != 0) return;
        for (std::size_t i = 0; i < found.g.gl_pathc; ++i) {
            std::string_view path = found.g.gl_pathv[i];
            // Only "procName_<pid>.log": another executable whose name starts
            // with "procName_" keeps its own files.
            if (path.size() < prefix.size() + 4) continue;
            std::string_view middle = path.substr(prefix.size(), path.size() - prefix.size() - 4);
            if (!allDigits(middle)) continue;
            ::unlink(found.g.gl_pathv[i]);
        }
    } catch (...) {
        // A deletion that cannot be prepared is skipped, like a failed one.
    }
}

void openLogFile() noexcept {
    g_LogProcessInfo.pLogFile = std::fopen(g_LogProcessInfo.logPath, "w+");
}

long logFileSize() noexcept {
    struct stat st {};
    if (::stat(g_LogProcessInfo.logPath, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

void restartLogFile() noexcept {
    if (g_LogProcessInfo.pLogFile != nullptr) {
        std::fflush(g_LogProcessInfo.pLogFile);
        std::fclose(g_LogProcessInfo.pLogFile);
        g_LogProcessInfo.pLogFile = nullptr;
    }
    // The full file goes to the backup worker first, so none of its lines is
    // lost before it is archived; a file that cannot be moved is emptied.
    (void)backupFullLogFile(g_LogProcessInfo.logPath);
    openLogFile();
}

bool writeLogLine(std::string_view line) noexcept {
    FILE* file = g_LogProcessInfo.pLogFile;
    if (file == nullptr) return false;
    if (!line.empty()) std::fwrite(line.data(), 1, line.size(), file);
    return true;
}

void flushLogFile() noexcept {
    if (g_LogProcessInfo.pLogFile != nullptr) std::fflush(g_LogProcessInfo.pLogFile);
}

}  // namespace dlk::log
