// The text check before a send gives libdbus's own answer for every text,
// wherever in it the first non-ASCII byte or the fault lies (inside the
// 32- and eight-byte steps of the ASCII lead, at their edges, or far behind it).
#include "Framework/libuvEngine/text_check.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string tail;  // put after ASCII leads of several lengths
    bool valid;
};

TEST(TextCheck, AgreesWithLibdbusWhereverTheFirstNonAsciiByteLies) {
    const std::vector<Case> cases = {
        {"ascii", "{\"volume\":42}", true},
        {"empty", "", true},
        {"two bytes", "gr\xc3\xbc\xc3\x9f", true},
        {"three bytes", "\xe4\xbd\xa0\xe5\xa5\xbd", true},
        {"four bytes", "\xf0\x9f\x8e\xb5 ok", true},
        {"ascii after multibyte", "\xc3\xa9tat: on", true},
        {"lone continuation", "a\x80z", false},
        {"truncated at end", "ok \xe4\xbd", false},
        {"truncated before ascii",
         "\xe4\xbd"
         "abc",
         false},
        {"overlong slash", "\xc0\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"invalid lead", "\xff", false},
        {"fault after valid multibyte", "\xc3\xa9 then \xc3", false},
    };
    // Leads shorter than, equal to and longer than one step, and one that
    // leaves the fault many steps in.
    const std::vector<size_t> leads = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 4096};
    for (const Case& c : cases) {
        for (size_t lead : leads) {
            const std::string text = std::string(lead, 'a') + c.tail;
            SCOPED_TRACE(std::string(c.name) + ", ASCII lead " + std::to_string(lead));
            EXPECT_EQ(dlk::bus::isValidUtf8(text.c_str(), text.size()), c.valid);
            EXPECT_EQ(dbus_validate_utf8(text.c_str(), nullptr) != 0, c.valid);
        }
    }
}

TEST(TextCheck, LargeTextsAtTheSizeLimit) {
    std::string text(0x1FFFFF, 'x');
    EXPECT_TRUE(dlk::bus::isValidUtf8(text.c_str(), text.size()));
    text[text.size() - 1] = '\xc3';  // the very last byte starts a sequence
    EXPECT_FALSE(dlk::bus::isValidUtf8(text.c_str(), text.size()));
    text[text.size() - 1] = 'x';
    text[0x100000] = '\x80';
    EXPECT_FALSE(dlk::bus::isValidUtf8(text.c_str(), text.size()));
}

}  // namespace
