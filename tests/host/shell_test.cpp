// The host's shell pipelines (the MAC address readers among them) keep their
// errors to themselves: what a command writes on its standard error never
// reaches the standard error of the module that asked, and a command never
// reads the module's input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dlk_host.h"
#include "support/temp_dir.h"

namespace {

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};

TEST(HostShellErrors, StayOffTheModulesStandardError) {
    dlk::test::TempDir dir;
    const std::string errPath = dir.file("stderr");
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
    close(file);
    int savedIn = dup(STDIN_FILENO);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "module input\n", 13), 13);
    close(in[1]);
    ASSERT_EQ(dup2(in[0], STDIN_FILENO), STDIN_FILENO);
    close(in[0]);

    struct Case {
        const char* cmd;
        const char* out;  // nullptr: no text
        int status;
    };
    const Case cases[] = {
        // An interface that does not exist, as the MAC readers meet it.
        {"cat /sys/class/net/no-such-if0/address | grep : | awk '{print $1}'", nullptr, 0},
        {"no-such-tool-here --version", nullptr, 127},
        {"echo out; echo err >&2; exit 4", "out\n", 4},
        {"read line; echo \"[$line]\"", "[]\n", 0},
    };
    constexpr int kCases = sizeof cases / sizeof cases[0];
    std::string seen[kCases];
    int status[kCases];
    for (int i = 0; i < kCases; ++i) {
        char* raw = nullptr;
        status[i] = GetShellExecResult(cases[i].cmd, &raw);
        std::unique_ptr<char, FreeText> out(raw);
        seen[i] = out ? out.get() : "(none)";
    }
    fflush(stderr);
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    ASSERT_EQ(dup2(savedIn, STDIN_FILENO), STDIN_FILENO);
    close(savedIn);

    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].cmd);
        EXPECT_EQ(status[i], cases[i].status);
        EXPECT_EQ(seen[i], cases[i].out != nullptr ? cases[i].out : "(none)");
    }
    struct stat st {};
    ASSERT_EQ(stat(errPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the module's standard error received the commands' errors";
}

}  // namespace
