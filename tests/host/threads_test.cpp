#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dlk_host.h"
#include "support/temp_dir.h"

namespace {

using dlk::test::TempDir;

// Readers on several threads while the configuration (and with it the skin
// store) is reloaded over and over: every answer is one of the two files'
// values, and texts handed out earlier stay readable. Under ThreadSanitizer
// this is also the race check of the configuration store.
TEST(HostThreads, ReadConsistentValuesWhileTheConfigurationReloads) {
    TempDir dir;
    const std::string skins = dir.write("skins.json", R"([{"resType":1,"keyName":"a"}])");
    const std::string first =
        R"({"A":{"N":1,"S":"one"},"Host":{"Skins":{"File":")" + skins + R"("}}})";
    const std::string second = R"({"A":{"N":2,"S":"two"}})";
    const std::string path = dir.write("config.json", first);
    ::setenv("DLK_CONFIG", path.c_str(), 1);
    ASSERT_EQ(CfgFileInit(), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            const char* kept = CfgGetStringValue("A.S", "");
            while (!stop.load()) {
                int err = 0;
                const int n = CfgGetIntValueV1("A.N", 0, &err);
                if (err != 0 || (n != 1 && n != 2)) ++bad;
                const std::string s = CfgGetStringValue("A.S", "?");
                if (s != "one" && s != "two") ++bad;
                if (std::string(kept) != "one" && std::string(kept) != "two") ++bad;
                const unsigned count = SkinsDefaultSize();
                SkinItem* item = SkinsItemById(1);
                if (count != 0 && count != 2) ++bad;
                if (item != nullptr && std::string(item->pKeyName) != "a") ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Each file is written beside and renamed in, so a reload sees one
        // whole file or the other.
        const std::string next = dir.write("next.json", i % 2 ? first : second);
        std::rename(next.c_str(), path.c_str());
        // Not ASSERT: leaving here would destroy the readers unjoined.
        EXPECT_EQ(CfgFileInit(), 0);
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
