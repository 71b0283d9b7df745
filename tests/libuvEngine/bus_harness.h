// The multi-process bus test fixture: a private bus, a private working
// directory and DLK_ROOT (module log files and device paths land there),
// and helpers that start test modules and foreign peers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libuvEngine/bus_fixture.h"
#include "libuvEngine/module_process.h"

namespace dlk::testing {

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dlk-bus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        setenv("DLK_ROOT", dir_.c_str(), 1);
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus_->ok());
    }
    void TearDown() override {
        children_.clear();
        bus_.reset();
        std::filesystem::current_path(oldCwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A test module joined as busName; nullptr when it did not get READY.
    ChildProcess* module(const std::string& busName, std::vector<std::string> opts = {}) {
        std::vector<std::string> argv{DLK_TEST_MODULE, busName};
        argv.insert(argv.end(), opts.begin(), opts.end());
        children_.push_back(std::make_unique<ChildProcess>(argv));
        ChildProcess* c = children_.back().get();
        if (!c->expect("READY")) return nullptr;
        return c;
    }
    // A test module expected to fail start-up: its "FAIL <code>" line.
    std::string failingModule(const std::string& busName) {
        children_.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{DLK_TEST_MODULE, busName}));
        auto line = children_.back()->expect("FAIL");
        return line ? *line : std::string("none");
    }
    // A foreign peer, owning busName when given.
    ChildProcess* peer(const std::string& busName = "", const std::string& flag = "") {
        std::vector<std::string> argv{"/usr/bin/python3", DLK_PEER_SCRIPT};
        if (!busName.empty()) argv.push_back(busName);
        if (!flag.empty()) argv.push_back(flag);
        children_.push_back(std::make_unique<ChildProcess>(argv));
        ChildProcess* c = children_.back().get();
        if (!c->expect("READY")) return nullptr;
        return c;
    }

    std::string dir_;
    // The private bus daemon's pid (this test started it).
    pid_t busPid() const { return bus_->pid(); }

private:
    std::filesystem::path oldCwd_;
    std::unique_ptr<PrivateBus> bus_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace dlk::testing
