// The fixture of the log upload tests: a private DLK_ROOT with the packing
// script of each test, and the log service started in a private working
// directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dlk_log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_host.h"

namespace dlk::test {

inline const std::vector<std::string> kFormOrder = {
    "file", "CPUID", "MAC", "Version", "BuildTime", "SerialNumber", "Datetime", "content"};

class LogUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        root_ = dir_ / "root";
        setenv("DLK_ROOT", root_.c_str(), 1);
        tmpArchive_ = root_ + "/tmp/backuplog.tar.gz";
        nandArchive_ = root_ + "/mnt/UDISK/backuplog_nand.tar.gz";
        // The log service writes its file into the working directory.
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        dlk::testhost::setCpuIds("CHIP-0042", "SERIAL-7");
        DLK_InitLOG("ctrl", 0, 1);
        drainLog();
    }
    void TearDown() override { unsetenv("DLK_ROOT"); }

    // The packing script: each call copies the prepared archive bytes (if
    // any) to the archive paths, as the device's script packs fresh ones.
    void packScript(const char* tmpBytes, const char* nandBytes) {
        std::string script = "#!/bin/sh\n";
        if (tmpBytes != nullptr) {
            writeFile(dir_ / "src/tmp.bin", tmpBytes);
            script += "mkdir -p '" + root_ + "/tmp' && cp '" + dir_ / "src/tmp.bin" + "' '" +
                      tmpArchive_ + "'\n";
        }
        if (nandBytes != nullptr) {
            writeFile(dir_ / "src/nand.bin", nandBytes);
            script += "mkdir -p '" + root_ + "/mnt/UDISK' && cp '" + dir_ / "src/nand.bin" + "' '" +
                      nandArchive_ + "'\n";
        }
        std::string path = root_ + "/usr/sbin/backuplocalfiles.sh";
        writeFile(path, script);
        chmod(path.c_str(), 0755);
    }

    TempDir dir_;
    std::string root_, tmpArchive_, nandArchive_;
};

}  // namespace dlk::test
