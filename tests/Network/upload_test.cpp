// The blocking multipart upload, as a real server receives it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Framework/Network/net_testing.h"
#include "Network/net_test_support.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

// Checks the blocking multipart upload from both ends: the tests call InetHttpUploadFileSync with
// a URL, a small file and sometimes a chain of form fields, then compare the return value, the log
// records and the requests the fault server recorded. The result is 0 for a 2xx reply, -22 for
// another HTTP status, -1 for refused arguments and -34 when libcurl fails, with libcurl's own
// code only in the log. field() builds one link of the chain from a zeroed struct and copies one
// byte less than each array holds, so the texts stay terminated and pNext stays null until a test
// links it.
HttpPostParam field(const char* name, const char* value) {
    HttpPostParam p{};
    std::strncpy(p.name, name, sizeof p.name - 1);
    std::strncpy(p.value, value, sizeof p.value - 1);
    return p;
}

class AnUpload : public ::testing::Test {
protected:
    AnUpload() {
        dlk::testhost::reset();
        writeFile(file, "log archive bytes\n");
    }
    TestRoot root;
    FaultServer faults;
    LogCapture logs;
    // No test turns this loop, because the upload blocks and returns its result directly.
    EngineLoop loop;  // libcurl's global state, as after InetInit
    // Declared after root, whose path it is built from, and set before the constructor body writes
    // the file.
    std::string file = root / "data/backuplog.tar.gz";
};

TEST_F(AnUpload, SendsTheFilePartFirstThenTheFieldsInChainOrder) {
    // The last field has an empty value and must still be sent as a part of its own.
    HttpPostParam a = field("CpuId", "c0ffee"), b = field("Version", "1.2.3"),
                  c = field("content", "");
    a.pNext = &b;
    b.pNext = &c;
    // The upload without fields is the baseline: requests[0] must hold the file part and no CpuId.
    ASSERT_EQ(InetHttpUploadFileSync(faults.url("/upload").c_str(), file.c_str(), nullptr), 0);
    ASSERT_EQ(InetHttpUploadFileSync(faults.url("/upload").c_str(), file.c_str(), &a), 0);
    const auto requests = faults.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto positions = [](const std::string& req, const std::vector<std::string>& parts) {
        std::vector<std::size_t> at;
        for (const auto& p : parts) at.push_back(req.find(p));
        return at;
    };
    // The server records each request as JSON text, so quotes inside the body appear as \" and the
    // pattern has to contain the backslashes. The file name is the last path component only.
    const std::string filePart =
        R"(Content-Disposition: form-data; name=\"file\"; filename=\"backuplog.tar.gz\")";
    EXPECT_NE(requests[0].find(filePart), std::string::npos);
    EXPECT_NE(requests[0].find("log archive bytes"), std::string::npos);
    EXPECT_EQ(requests[0].find("name=\\\"CpuId"), std::string::npos);
    EXPECT_NE(requests[0].find("multipart/form-data; boundary="), std::string::npos);
    const auto at = positions(requests[1], {filePart, R"(name=\"CpuId\")", "c0ffee",
                                            R"(name=\"Version\")", "1.2.3", R"(name=\"content\")"});
    for (std::size_t i = 0; i < at.size(); ++i) {
        // Checked before the comparison because npos is the largest size_t: a missing part would
        // otherwise pass as coming after the one before it.
        ASSERT_NE(at[i], std::string::npos) << i;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << i;
        }
    }
    EXPECT_NE(requests[1].find("\"method\": \"POST\""), std::string::npos);
}

TEST_F(AnUpload, RefusesMissingArguments) {
    EXPECT_EQ(InetHttpUploadFileSync(nullptr, file.c_str(), nullptr), -1);
    EXPECT_EQ(InetHttpUploadFileSync("", file.c_str(), nullptr), -1);
    // glibc prints a null pointer as (nil) and others as 0x..., so the two records tell the null
    // URL from the empty one.
    EXPECT_EQ(logs.count(LOG_Error, "Url: ((nil))"), 1);
    EXPECT_EQ(logs.count(LOG_Error, "Url: (0x"), 1);
    EXPECT_EQ(InetHttpUploadFileSync(faults.url("/upload").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(InetHttpUploadFileSync(faults.url("/upload").c_str(), "", nullptr), -1);
    EXPECT_EQ(logs.count(LOG_Error, "File: "), 2);
    EXPECT_TRUE(faults.requests().empty());
}

TEST_F(AnUpload, FailsWithLibcurlsTextWhenTheFileCannotBeRead) {
    const std::string missing = root / "data/missing.tar.gz";
    EXPECT_EQ(InetHttpUploadFileSync(faults.url("/upload").c_str(), missing.c_str(), nullptr), -34);
    EXPECT_EQ(logs.count(LOG_Error, std::string("File ") + missing + " Error " +
                                        curl_easy_strerror(CURLE_READ_ERROR) + "(26)"),
              1);
}

TEST_F(AnUpload, SucceedsOnlyWithA2xxReplyAndLogsAnyOtherStatus) {
    // The log upload deletes its archives on 0: a refusal must never read as one.
    for (const int code : {200, 201, 204, 301, 302, 400, 404, 413, 500, 503}) {
        // Integer division picks the class: 204 / 100 is 2 and gives 0, 301 / 100 is 3 and gives
        // -22.
        const int expected = code / 100 == 2 ? 0 : -22;
        const std::string url = faults.url("/status?code=" + std::to_string(code));
        EXPECT_EQ(InetHttpUploadFileSync(url.c_str(), file.c_str(), nullptr), expected) << code;
        EXPECT_EQ(logs.count(LOG_Error, "Error: HTTP status " + std::to_string(code)),
                  expected == 0 ? 0 : 1)
            << code;
    }
}

TEST_F(AnUpload, RefusesUrlsThatAreNotHttpBeforeReadingTheFile) {
    const std::string hostPort = faults.url("/upload").substr(7);
    for (const std::string& url : {"ftp://" + hostPort, hostPort, "file://" + file,
                                   "httpx://" + hostPort, std::string("http:/") + hostPort}) {
        EXPECT_EQ(InetHttpUploadFileSync(url.c_str(), file.c_str(), nullptr), -1) << url;
    }
    // Has to come before the mixed-case URL below, which is accepted and does reach the server.
    EXPECT_TRUE(faults.requests().empty());
    EXPECT_EQ(InetHttpUploadFileSync(("HtTp://" + hostPort).c_str(), file.c_str(), nullptr), 0);
}

TEST_F(AnUpload, FailsOnTransportErrors) {
    Nginx nginx{root};
    EXPECT_EQ(InetHttpUploadFileSync(nginx.sslUrl("/upload").c_str(), file.c_str(), nullptr), 0);
    EXPECT_EQ(InetHttpUploadFileSync(nginx.rogueUrl("/upload").c_str(), file.c_str(), nullptr),
              -34);
    // Nothing listens on a port just reported free, so the connection is refused.
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort()) + "/upload";
    EXPECT_EQ(InetHttpUploadFileSync(closed.c_str(), file.c_str(), nullptr), -34);
}

TEST_F(AnUpload, GivesUpOnAServerThatNeverAnswers) {
    dlk::net::testing::setUploadStallSeconds(1);
    EXPECT_EQ(InetHttpUploadFileSync(faults.url("/never").c_str(), file.c_str(), nullptr), -34);
    EXPECT_EQ(logs.count(LOG_Error, "no byte for 1 s"), 1);
}

TEST_F(AnUpload, TimesItsIdleBoundFromTheLastByteNotAsASpeed) {
    dlk::net::testing::setUploadStallSeconds(3);
    // A reply slower than a byte a second on average, never 3 s without one.
    EXPECT_EQ(InetHttpUploadFileSync(faults.url("/slowbytes?n=3&every=1.5").c_str(), file.c_str(),
                                     nullptr),
              0);
    EXPECT_EQ(InetHttpUploadFileSync(faults.url("/never").c_str(), file.c_str(), nullptr), -34);
    EXPECT_EQ(logs.count(LOG_Error, "no byte for 3 s"), 1);
}

}  // namespace
}  // namespace dlk::net::test
