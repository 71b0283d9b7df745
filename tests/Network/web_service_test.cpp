// Web-service requests against nginx and the fault server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Framework/Network/net_testing.h"
#include "Network/net_test_support.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

// Sends web-service requests through the engine and checks what the completion call hands over:
// body, size, terminator, URL and status. nginx serves plain files, while the fault server
// produces the awkward replies and records what it was sent. call() starts a request and turns the
// loop until none is registered, so its result is final; tests that must act in between, or expect
// a refusal, use InetHttpWebServicePostAsync directly. A status is 0 for a 2xx reply and otherwise
// a negated libcurl error code, such as -22 for any other HTTP status or -28 for a timeout.
class AWebServiceRequest : public ::testing::Test {
protected:
    AWebServiceRequest() { dlk::testhost::reset(); }
    // The request writes into the local c, which works because the loop runs until idle before c
    // is returned. If the start is refused, c comes back untouched, with 0 calls and its initial
    // status of 1, so it cannot pass for a success.
    Completion call(const std::string& url, const char* body) {
        Completion c;
        const char* id = InetHttpWebServicePostAsync(url.c_str(), body, recordCompletion, &c);
        EXPECT_NE(id, nullptr);
        if (id != nullptr) {
            const std::string copy = id;
            loop.runUntilIdle();
            EXPECT_EQ(c.id, copy);
        }
        return c;
    }

    TestRoot root;
    // Takes root for the test CA's certificates, so root has to be declared first.
    Nginx nginx{root};
    FaultServer faults;
    LogCapture logs;
    EngineLoop loop;
};

TEST_F(AWebServiceRequest, HandsTheWholeReplyTerminatedToOneCall) {
    const std::string content = pattern(200000);
    nginx.put("api.json", content);
    for (const std::string& url : {nginx.url("/api.json"), nginx.sslUrl("/api.json")}) {
        Completion c = call(url, nullptr);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.size, content.size());
        EXPECT_TRUE(c.data == content) << url;
        // The terminator lies just past the size bytes and is not counted in them.
        EXPECT_TRUE(c.nulAfterData);
        EXPECT_EQ(c.path, "");
        EXPECT_EQ(c.url, url);
    }
}

TEST_F(AWebServiceRequest, PostsTheBodyUnchangedAndGetsWithoutOne) {
    char body[] = "a=1&b=two";
    Completion c;
    ASSERT_NE(InetHttpWebServicePostAsync(faults.url("/echo").c_str(), body, recordCompletion, &c),
              nullptr);
    // The loop has not turned since the start, so a request that kept only the pointer would send
    // nine X's.
    std::memset(body, 'X', sizeof body - 1);  // the request keeps its own copy
    loop.runUntilIdle();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.data, "POST\na=1&b=two");
    // Null and the empty string both mean a request without a body. The cast gives the two list
    // elements one common type.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(call(faults.url("/echo"), none).data, "GET\n");
    }
    const auto requests = faults.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].find("\"content-type\": \"application/x-www-form-urlencoded\""),
              std::string::npos);
    EXPECT_NE(requests[0].find("\"user-agent\": \"libcurl-agent/1.0\""), std::string::npos);
}

TEST_F(AWebServiceRequest, GivesNullAndZeroForAnEmptyReply) {
    Completion c = call(faults.url("/empty"), nullptr);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
    // The callback gets a null pointer here, not an empty string, so a receiver must check before
    // it reads.
    EXPECT_FALSE(c.hadData);
    EXPECT_EQ(c.size, 0u);
}

TEST_F(AWebServiceRequest, JoinsOneByteChunksInOrder) {
    Completion c = call(faults.url("/onebyte?text=xy"), nullptr);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.data, "xy");
    EXPECT_EQ(c.size, 2u);
    EXPECT_TRUE(c.nulAfterData);
}

TEST_F(AWebServiceRequest, FailsEveryReplyOutside2xxAndStillHandsOverItsBody) {
    for (const int code : {200, 201, 301, 302, 307, 400, 404, 500, 503}) {
        Completion page = call(faults.url("/status?code=" + std::to_string(code)), "x=1");
        // The body arrives for failures too, so only the status tells an error page from a real
        // reply.
        const bool ok = code / 100 == 2;
        EXPECT_EQ(page.calls, 1) << code;
        EXPECT_EQ(page.status, ok ? 0 : -22) << code;
        EXPECT_EQ(page.data, "status page\n") << code;
        EXPECT_TRUE(page.nulAfterData) << code;
        EXPECT_EQ(logs.count(LOG_Error, "HTTP status " + std::to_string(code)), ok ? 0 : 1) << code;
    }
    // Redirects are not followed.
    EXPECT_EQ(faults.requests().size(), 9u);
}

TEST_F(AWebServiceRequest, ReportsTransportErrorsAsStatus) {
    // In libcurl's codes, 60 is a certificate that failed verification, 7 a refused connection and
    // 18 a transfer cut short, here after 10 of 1000 announced bytes.
    EXPECT_EQ(call(nginx.rogueUrl("/api.json"), nullptr).status, -60);
    EXPECT_EQ(call("http://127.0.0.1:" + std::to_string(freePort()) + "/", nullptr).status, -7);
    EXPECT_EQ(call(faults.url("/drop?n=10&total=1000"), nullptr).status, -18);
}

TEST_F(AWebServiceRequest, EndsWith28WhenTheServerAcceptsAndNeverAnswers) {
    dlk::net::testing::setWebServiceTimeouts(10, 1);
    Completion silent = call(faults.url("/never"), "q=1");
    Completion stalled = call(faults.url("/stall?n=10&total=1000"), nullptr);
    // The timeouts outlive the test, so they are put back once both calls have ended.
    dlk::net::testing::setWebServiceTimeouts(10, 60);
    EXPECT_EQ(silent.calls, 1);
    EXPECT_EQ(silent.status, -28);
    EXPECT_FALSE(silent.hadData);
    EXPECT_EQ(stalled.calls, 1);
    EXPECT_EQ(stalled.status, -28);
    // A timeout in the middle of a reply still hands over the bytes that came before it.
    EXPECT_EQ(stalled.data, pattern(10));
}

TEST_F(AWebServiceRequest, TimesItsIdleBoundFromTheLastByteNotAsASpeed) {
    dlk::net::testing::setWebServiceTimeouts(10, 3);
    // Slower than a byte a second on average, but never 3 s without one.
    Completion slow = call(faults.url("/slowbytes?n=3&every=1.5"), nullptr);
    Completion silent = call(faults.url("/stall?n=2&total=1000"), nullptr);
    dlk::net::testing::setWebServiceTimeouts(10, 60);
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.data, pattern(3));
    EXPECT_EQ(silent.status, -28);
    EXPECT_EQ(silent.data, pattern(2));
    EXPECT_EQ(logs.count(LOG_Error, "no byte for 3 s"), 1);
}

struct LimitCase {
    const char* name;
    // GoogleTest finds this by argument lookup and shows the case name in failures instead of the
    // struct's raw bytes.
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
    int setting;        // Global.Inet.WebServiceMaxBytes; 0: not set
    std::string query;  // on the fault server
    int status;
};

class AReplyLimit : public AWebServiceRequest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AReplyLimit, EndsAnOversizedReplyWith63) {
    const LimitCase& p = GetParam();
    // The engine is already running here, so the setting has to take effect for a request started
    // later.
    if (p.setting != 0) dlk::testhost::setInt("Global.Inet.WebServiceMaxBytes", p.setting);
    Completion c = call(faults.url(p.query), nullptr);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, p.status);
    if (p.status == -63) {
        // What is handed over stays within the limit: 4 << 20 is 4194304 bytes by default. The
        // case with -5 expects success and never reaches this cast.
        EXPECT_LE(c.size, static_cast<unsigned>(p.setting != 0 ? p.setting : 4 << 20));
        EXPECT_EQ(logs.count(LOG_Error, "larger than"), 1);
    }
}

// The cases sit on both sides of the limit: 4194304 bytes pass and 4194305 fail, 1000 pass and
// 1001 fail. An announced length can be refused from the header, while a chunked reply shows its
// size only as it arrives. The names become part of the test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, AReplyLimit,
    ::testing::Values(LimitCase{"AnnouncedAboveTheDefault", 0,
                                "/bytes?n=" + std::to_string((4 << 20) + 1), -63},
                      LimitCase{"ExactlyTheDefault", 0, "/bytes?n=" + std::to_string(4 << 20), 0},
                      LimitCase{"UnannouncedAboveTheDefault", 0,
                                "/chunked?n=" + std::to_string((4 << 20) + 1) + "&parts=9", -63},
                      LimitCase{"AnnouncedAboveTheSetting", 1000, "/bytes?n=1001", -63},
                      LimitCase{"UnannouncedAboveTheSetting", 1000, "/chunked?n=1001&parts=3", -63},
                      LimitCase{"UnannouncedAtTheSetting", 1000, "/chunked?n=1000&parts=3", 0},
                      LimitCase{"ANonPositiveSettingKeepsTheDefault", -5, "/bytes?n=5000", 0}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(AWebServiceRequest, RefusesUrlsThatAreNotHttp) {
    const std::string hostPort = faults.url("/echo").substr(7);
    for (const std::string& url : {"ftp://" + hostPort, hostPort, "gopher://" + hostPort}) {
        Completion c;
        // A refused URL is reported by the null id alone; the completion is not called.
        EXPECT_EQ(InetHttpWebServicePostAsync(url.c_str(), "a", recordCompletion, &c), nullptr);
        EXPECT_EQ(c.calls, 0);
    }
    EXPECT_EQ(logs.count(LOG_Error, "not an http or https URL"), 3);
    EXPECT_EQ(call("HTTP://" + hostPort, "a").data, "POST\na");
    EXPECT_EQ(faults.requests().size(), 1u);
}

TEST_F(AWebServiceRequest, IsRefusedWithoutUrlCallbackOrEngine) {
    Completion c;
    EXPECT_EQ(InetHttpWebServicePostAsync(nullptr, "a", recordCompletion, &c), nullptr);
    EXPECT_EQ(InetHttpWebServicePostAsync("", "a", recordCompletion, &c), nullptr);
    EXPECT_EQ(InetHttpWebServicePostAsync(faults.url("/echo").c_str(), "a", nullptr, &c), nullptr);
    // An empty part matches any text, so this shows that the three refusals above logged no error
    // at all.
    EXPECT_EQ(logs.count(LOG_Error, ""), 0);
    InetUnInit();
    EXPECT_EQ(InetHttpWebServicePostAsync(faults.url("/echo").c_str(), "a", recordCompletion, &c),
              nullptr);
    // Unlike a missing argument, a stopped engine does leave an error record.
    EXPECT_EQ(logs.count(LOG_Error, "Add Handle Error"), 1);
    EXPECT_EQ(c.calls, 0);
}

}  // namespace
}  // namespace dlk::net::test
