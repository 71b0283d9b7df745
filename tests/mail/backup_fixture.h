// The fixture of the backup worker tests: process "ctrl" with pid 812 in a
// private working directory, a programmed MAC and mail account, and helpers
// that read archives back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dlk_log.h"
#include "log/log_backup.h"
#include "log/log_state.h"
#include "mail/smtp_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_host.h"

namespace dlk::test {

namespace lg = dlk::log;

inline constexpr std::time_t kNow = 1797806700;  // 2026-12-20 22:45:00 UTC
inline constexpr const char* kMacCommand = "ifconfig enp3s0 | grep HWaddr | awk '{print $5}'";
inline constexpr const char* kPassword = "r3port-pw";

inline std::string gunzip(const std::string& path) {
    std::string out;
    FILE* p = popen(("gzip -dc '" + path + "'").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The summary as a mail reader sees it, written out independently of the
// code that composes it.
inline std::string expectedBody(const std::string& items, const std::string& mac,
                                const std::string& checksum, const std::string& mask,
                                const std::string& datetime) {
    auto row = [](const std::string& label, const std::string& value) {
        return "<tr><td><b>" + label + "</b><br /></td><td>" + value + "<br /></td></tr>";
    };
    return "<html><body>\r\n<p><span style=\"font-size:24px;\"><strong>Summary information"
           "</strong></span><span style=\"font-size:24px;\">:</span></p><p><br /></p><p>"
           "<table style=\"width:35%;\" cellpadding=\"2\" cellspacing=\"0\" border=\"1\" "
           "bordercolor=\"#000000\"><tbody>" +
           row("Items", items) + row("Process PID", "812") + row("Process Name", "ctrl") +
           row("CPU ID", "CHIP-0042") + row("Serial", "SERIAL-7") + row("Mac Address", mac) +
           row("File Checksum", checksum) + row("Log Level", mask) + row("Datetime", datetime) +
           "</tbody></table></p></body></html>\r\n";
}

class LogBackup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        setenv("TZ", "UTC", 1);
        tzset();
        dlk::testhost::setCpuIds("CHIP-0042", "SERIAL-7");
        dlk::testhost::hooks().shellExec = [this](const char* cmd, char** out) {
            if (std::strcmp(cmd, kMacCommand) == 0 && mac_ != nullptr) *out = strdup(mac_);
            return 0;
        };
    }

    // The log service of process "ctrl" with pid 812, and the worker's
    // start-up reads (MAC text, mail account).
    void startLog() {
        DLK_InitLOG("ctrl", 0, 1);
        lg::g_LogProcessInfo.pid = 812;
        std::strcpy(lg::g_LogProcessInfo.procName, "ctrl");
        lg::prepareBackupWorker();
        drainLogRecords();
    }

    // An item of the working directory: its log file, written here.
    std::string queueLog(const std::string& name, const std::string& bytes, std::uint32_t index,
                         std::time_t created = kNow) {
        writeFile(name, bytes);
        lg::queueBackupItem(AT_FDCWD, name, index, created);
        return name;
    }

    // A recording server's options that ask for the device's login.
    static SmtpServerOptions deviceLogin() {
        SmtpServerOptions opt;
        opt.auth = std::string("device:") + kPassword;
        return opt;
    }

    void configureMail(int port, const char* password = kPassword) {
        dlk::testhost::setString("Global.Log.LogToEMail.Server", std::string("127.0.0.1"));
        dlk::testhost::setInt("Global.Log.LogToEMail.Port", port);
        dlk::testhost::setString("Global.Log.LogToEMail.User", std::string("device"));
        dlk::testhost::setString("Global.Log.LogToEMail.Password", std::string(password));
        dlk::testhost::setString("Global.Log.LogToEMail.EMail", std::string("logs@example.test"));
        dlk::testhost::setString("Global.Log.LogToEMail.From", std::string("ctrl@example.test"));
        // The recording server speaks no TLS: a relay on the device's own network.
        dlk::testhost::setBool("Global.Inet.SmtpAllowPlainAuth", true);
    }

    TempDir dir_;
    const char* mac_ = "aa:bb:cc:dd:ee:ff";
};

}  // namespace dlk::test
