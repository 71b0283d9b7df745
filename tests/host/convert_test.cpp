/*
 * Checks the conversion between C structures and JSON text in both directions. Valid values go
 * through Struct2Json and back through Json2Struct and must come out unchanged; bad text must give
 * null and a code for its cause. The codes are -1 for an unknown type or null text, -2 for text
 * that is no JSON object, -3 for a missing field or one of the wrong kind, and -4 for a value or
 * count out of range. Both functions return heap memory that the caller frees.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "dlk_host.h"

namespace {

// The results must be released with std::free, so unique_ptr's default delete would not match.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Heap = std::unique_ptr<T, Free>;

template <class T>
Heap<T> roundTrip(T in, int type) {
    // -100 is no code the tests expect, so the check for 0 proves that err was written. It is set
    // again before the second call for the same reason.
    int err = -100;
    Heap<char> json(Struct2Json(&in, type, 0, &err));
    EXPECT_EQ(err, 0);
    if (!json) return nullptr;
    err = -100;
    Heap<T> out(static_cast<T*>(Json2Struct(json.get(), type, 0, &err)));
    EXPECT_EQ(err, 0) << json.get();
    return out;
}

TEST(HostConverter, RoundTripsAWorkDayTable) {
    WorkDayTable t{};
    t.holidayDBSynced = 1;
    t.year = 2027;
    // The values stay within a byte and vary along the year, so a shifted array is noticed: day 7
    // gives 1, day 250 gives 250 and day 365 gives 365 - 251 = 114.
    for (int i = 0; i < 366; ++i) t.dayFlags[i] = static_cast<uint8_t>(i % 7 == 0 ? 1 : i % 251);
    Heap<WorkDayTable> back = roundTrip(t, HOST_STRUCT_WORKDAY);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(back.get(), &t, sizeof t), 0);
}

TEST(HostConverter, RoundTripsLogConfigAndWifiStatus) {
    // 127.0.0.1 in network order read as a host int, and a value with the top bit set.
    for (LogConfigMsg m : {LogConfigMsg{4, 0x0100007f, 9999}, LogConfigMsg{3, -1, 1},
                           LogConfigMsg{0, INT32_MIN, INT32_MIN}}) {
        Heap<LogConfigMsg> back = roundTrip(m, HOST_STRUCT_LOGCONFIG);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, m.type);
        EXPECT_EQ(back->value, m.value);
        EXPECT_EQ(back->param, m.param);
    }
    for (int32_t c : {0, 1, -3}) {
        Heap<WifiConnStatus> back = roundTrip(WifiConnStatus{c}, HOST_STRUCT_WIFISTATUS);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->connected, c);
    }
}

TEST(HostConverter, ReadsTheDocumentedFieldNames) {
    int err = -100;
    Heap<LogConfigMsg> m(static_cast<LogConfigMsg*>(Json2Struct(
        R"({"type":4,"value":4294967295,"param":514})", HOST_STRUCT_LOGCONFIG, 0, &err)));
    ASSERT_TRUE(m);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(m->value, -1);  // the unsigned reading of the same 32 bits
    EXPECT_EQ(m->param, 514);

    // A JSON true is accepted for the integer field and stored as 1. The writer further down turns
    // the same structure into the number 1, not back into true.
    Heap<WifiConnStatus> w(
        static_cast<WifiConnStatus*>(Json2Struct(R"({"connected":true})", 13, 0, &err)));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->connected, 1);

    // A common year may carry 365 flags; the 366th reads as 0.
    std::string days = "[";
    for (int i = 0; i < 365; ++i) days += (i ? ",2" : "2");
    days += "]";
    // The joined string is a temporary that lives until the end of the full expression, so its
    // c_str() stays valid during the call.
    Heap<WorkDayTable> t(static_cast<WorkDayTable*>(Json2Struct(
        (R"({"holidayDBSynced":1,"year":2026,"dayFlags":)" + days + "}").c_str(), 8, 0, &err)));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 2026);
    EXPECT_EQ(t->dayFlags[364], 2);
    EXPECT_EQ(t->dayFlags[365], 0);

    Heap<char> json(Struct2Json(w.get(), 13, 1, &err));
    ASSERT_TRUE(json);
    EXPECT_STREQ(json.get(), R"({"connected":1})");
}

struct BadJson {
    const char* name;
    const char* json;
    int type;
    int err;
};

void PrintTo(const BadJson& c, std::ostream* os) { *os << c.name; }

class HostConverterBadJson : public ::testing::TestWithParam<BadJson> {};

// err starts at 0, so a failure that reports nothing cannot pass.
TEST_P(HostConverterBadJson, GivesNullAndAnError) {
    const BadJson& c = GetParam();
    int err = 0;
    EXPECT_EQ(Json2Struct(c.json, c.type, 0, &err), nullptr);
    EXPECT_EQ(err, c.err) << (c.json ? c.json : "NULL");
}

// Builds a work-day object with n flags of 0 and puts last in place of the final one: n = 3 with
// "256" gives [0,0,256]. The replacement removes one character, which works because the array
// still ends in a single 0 and has no closing bracket yet.
std::string days(int n, const char* last = "0") {
    std::string d = "[";
    for (int i = 0; i < n; ++i) d += i == 0 ? "0" : ",0";
    if (n > 0) d.replace(d.size() - 1, 1, last);
    return R"({"holidayDBSynced":1,"year":2026,"dayFlags":)" + d + "]}";
}
// BadJson keeps bare pointers, so these strings live at namespace scope to outlast the cases that
// point into them.
const std::string kDays300 = days(300);
const std::string kDays367 = days(367);
const std::string kDaysFlag256 = days(366, "256");
const std::string kDaysFlagText = days(366, "\"x\"");
const std::string kDaysFraction = days(366, "1.5");

// Kind and range are told apart: a flag of 1.5 or "x" is -3, a flag of 256 is -4. 5e9 is refused
// because it is above 4294967295, the largest value accepted elsewhere in these tests. 300 and 367
// flags lie on either side of the accepted 365 and 366.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostConverterBadJson,
    ::testing::Values(
        BadJson{"UnknownType", R"({"connected":1})", 9, -1}, BadJson{"NullText", nullptr, 13, -1},
        BadJson{"TruncatedJson", "{\"connected\":", 13, -2}, BadJson{"NotAnObject", "[1]", 13, -2},
        BadJson{"EmptyText", "", 12, -2}, BadJson{"MissingField", R"({"connect":1})", 13, -3},
        BadJson{"StringForNumber", R"({"connected":"1"})", 13, -3},
        BadJson{"IntOverflow", R"({"connected":1e10})", 13, -4},
        BadJson{"NegativeType", R"({"type":-1,"value":0,"param":0})", 12, -4},
        BadJson{"MissingParam", R"({"type":1,"value":0})", 12, -3},
        BadJson{"ValueOver32Bits", R"({"type":1,"value":5e9,"param":0})", 12, -4},
        BadJson{"FractionalType", R"({"type":1.5,"value":0,"param":0})", 12, -3},
        BadJson{"SyncedFlagOutOfRange", R"({"holidayDBSynced":2,"year":1,"dayFlags":[]})", 8, -4},
        BadJson{"MissingDayFlags", R"({"holidayDBSynced":1,"year":1})", 8, -3},
        BadJson{"TooFewDays", kDays300.c_str(), 8, -4},
        BadJson{"TooManyDays", kDays367.c_str(), 8, -4},
        BadJson{"DayFlagOver255", kDaysFlag256.c_str(), 8, -4},
        BadJson{"DayFlagText", kDaysFlagText.c_str(), 8, -3},
        BadJson{"DayFlagFraction", kDaysFraction.c_str(), 8, -3}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(HostConverter, RefusesUnknownTypesAndNullStructures) {
    WifiConnStatus w{1};
    int err = 0;
    EXPECT_EQ(Struct2Json(&w, 9, 0, &err), nullptr);
    EXPECT_NE(err, 0);
    // Cleared again so that the error of the first call cannot satisfy the second check.
    err = 0;
    EXPECT_EQ(Struct2Json(nullptr, 13, 0, &err), nullptr);
    EXPECT_NE(err, 0);
    EXPECT_EQ(Struct2Json(nullptr, 13, 0, nullptr), nullptr);  // err may be NULL
    EXPECT_EQ(Json2Struct("{}", 13, 0, nullptr), nullptr);
}

}  // namespace
