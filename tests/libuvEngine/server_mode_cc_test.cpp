// GetServerModeFromCC against a service on the fixed loopback port 1705,
// through a real shell pipeline. The port is fixed by the device, so this
// test holds a resource lock and skips when something else has the port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dlk.h"
#include "libuvEngine/module_process.h"
#include "support/test_host.h"

namespace th = dlk::testhost;

namespace {

bool portIsFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The shell the reference host would run: the command's whole output.
int runShell(const char* cmd, char** out) {
    *out = nullptr;
    FILE* p = popen(cmd, "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (!text.empty()) *out = strdup(text.c_str());
    return status;
}

TEST(ServerModeFromController, ReadsTheModeFromTheLocalService) {
    if (!portIsFree(1705)) GTEST_SKIP() << "port 1705 is in use by something else";
    th::hooks().shellExec = runShell;
    {
        dlk::testing::ChildProcess service(
            {"/usr/bin/python3", DLK_SOURCE_DIR "/tests/libuvEngine/server_mode_service.py", "3"});
        ASSERT_TRUE(service.expect("LISTENING"));
        int err = 1;
        EXPECT_EQ(GetServerModeFromCC(2, &err), 3);
        EXPECT_EQ(err, 0);
    }
    // With the service gone the pipeline prints nothing.
    int err = 1;
    EXPECT_EQ(GetServerModeFromCC(2, &err), 2);
    EXPECT_EQ(err, -2);
}

}  // namespace
