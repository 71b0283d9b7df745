// Web-service requests against nginx and the fault server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Network/net_test_support.h"
#include "support/test_host.h"

namespace dlk::net::test {
namespace {

class AWebServiceRequest : public ::testing::Test {
protected:
    AWebServiceRequest() { dlk::testhost::reset(); }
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
    std::memset(body, 'X', sizeof body - 1);  // the request keeps its own copy
    loop.runUntilIdle();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.data, "POST\na=1&b=two");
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

TEST_F(AWebServiceRequest, ReportsServerErrorsAsRepliesAndTransportErrorsAsStatus) {
    Completion page = call(faults.url("/status?code=500"), "x=1");
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.data, "status page\n");
    EXPECT_EQ(call(nginx.rogueUrl("/api.json"), nullptr).status, -60);
    EXPECT_EQ(call("http://127.0.0.1:" + std::to_string(freePort()) + "/", nullptr).status, -7);
    EXPECT_EQ(call(faults.url("/drop?n=10"), nullptr).status, -18);
}

TEST_F(AWebServiceRequest, IsRefusedWithoutUrlCallbackOrEngine) {
    Completion c;
    EXPECT_EQ(InetHttpWebServicePostAsync(nullptr, "a", recordCompletion, &c), nullptr);
    EXPECT_EQ(InetHttpWebServicePostAsync("", "a", recordCompletion, &c), nullptr);
    EXPECT_EQ(InetHttpWebServicePostAsync(faults.url("/echo").c_str(), "a", nullptr, &c), nullptr);
    EXPECT_EQ(logs.count(LOG_Error, ""), 0);
    InetUnInit();
    EXPECT_EQ(InetHttpWebServicePostAsync(faults.url("/echo").c_str(), "a", recordCompletion, &c),
              nullptr);
    EXPECT_EQ(logs.count(LOG_Error, "Add Handle Error"), 1);
    EXPECT_EQ(c.calls, 0);
}

}  // namespace
}  // namespace dlk::net::test
