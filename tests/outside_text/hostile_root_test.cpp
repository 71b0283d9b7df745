// A DLK_ROOT made of shell syntax (";touch X;", "$(...)", backquotes, a
// quote that would end a quoted word) reaches the file system as one literal
// path and never a shell: the transfer engine's temporary folder and CA
// bundle, the mail's CA bundle and the server-mode query through the
// reference host's command runner all run, and none of the commands hidden
// in the path leaves its file behind. (The log upload's packing script is
// checked with the log tests.)
#include <gtest/gtest.h>
#include <uv.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dlk_bus.h"
#include "dlk_inet.h"
#include "mail/fixture_process.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Completion {
    bool done = false;
    int status = 0;
};

void onComplete(const char*, unsigned, const char*, const char*, const char*, int status,
                void* user) {
    auto* c = static_cast<Completion*>(user);
    c->done = true;
    c->status = status;
}

TEST(AHostileRoot, IsUsedAsALiteralPathAndRunsNoCommandHiddenInIt) {
    dlk::test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string t = dir.path();
    const std::vector<std::string> markers = {t + "/X", t + "/Y", t + "/Z", t + "/W"};
    const std::string root = t + "/r;touch " + markers[0] + ";$(touch " + markers[1] + ")`touch " +
                             markers[2] + "`'\";touch " + markers[3] + ";'";
    // The download's temporary folder lies under the root's /tmp when that
    // exists (and has room).
    fs::create_directories(root + "/tmp");
    ASSERT_EQ(setenv("DLK_ROOT", root.c_str(), 1), 0);
    const int closed = dlk::test::closedLowLoopbackPort();
    ASSERT_GT(closed, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/file.bin";

    // The server-mode query: a fixed command text through the host's runner.
    int err = 0;
    (void)GetServerModeFromCC(2, &err);

    // A download (temporary folder, CA bundle) and a blocking upload.
    ASSERT_EQ(InetInit(), 0);
    Completion c;
    const std::string dest = t + "/dest.bin";
    ASSERT_NE(InetHttpDlFileAsync(url.c_str(), dest.c_str(), onComplete, nullptr, &c), nullptr);
    dlk::test::runLoopUntil(uv_default_loop(), "the refused download's completion",
                            [&c] { return c.done; });
    EXPECT_NE(c.status, 0);
    dlk::test::writeFile(t + "/up.bin", "bytes");
    EXPECT_NE(InetHttpUploadFileSync(url.c_str(), (t + "/up.bin").c_str(), nullptr), 0);
    InetUnInit();

    // A mail (CA bundle) to a port nobody listens on.
    std::string user = "device", password = "pw", server = "127.0.0.1";
    SmtpConfig cfg{user.data(), password.data(), server.data(), static_cast<int16_t>(closed)};
    const char* to[] = {"to@example.test", nullptr};
    EXPECT_EQ(InetSmtpSendEmail("f@example.test", to, nullptr, "s", "b", nullptr, &cfg), -33);

    // The root was taken as it is: its folders exist under their full name.
    EXPECT_TRUE(fs::is_directory(root + "/tmp/dl"));
    for (const auto& m : markers) EXPECT_FALSE(fs::exists(m)) << m << " was created by a shell";
    unsetenv("DLK_ROOT");
}

}  // namespace
