// The output thread's writer over sinks: every sink gets the same batches,
// in queue order, cut at multiples of a hundred records taken, each record
// with the line built once for all of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlk_log.h"
#include "log/log_output.h"
#include "log/log_queue.h"
#include "log/log_state.h"
#include "tests/support/fake_sink.h"

namespace {

using dlk::log::LogItem;
using dlk::log::test::FakeSink;

// Queues texts (tagged or not) and takes them back as one chain, oldest first.
LogItem* chainOf(const std::vector<std::string>& texts, int bTagged) {
    for (const std::string& t : texts) {
        EXPECT_TRUE(dlk::log::admitText(t.size()));
        LogItem* item = dlk::log::allocItem(t.size());
        t.copy(item->pText, t.size());
        dlk::log::pushItem(item, LOG_Info, bTagged, 0);
    }
    return dlk::log::takeAll();
}

TEST(TheWriter, GivesEverySinkTheSameBatchesCutAtEachHundred) {
    dlk::log::g_LogRdPos.store(40);
    std::vector<std::string> texts;
    for (int i = 0; i < 250; ++i) texts.push_back("r" + std::to_string(i) + "\n");
    LogItem* chain = chainOf(texts, 0);

    FakeSink a;
    FakeSink b;
    dlk::log::OutputWriter writer({&a, &b});
    while (chain != nullptr) chain = writer.writeBatch(chain);
    EXPECT_EQ(dlk::log::g_LogRdPos.load(), 290u);

    auto batches = a.batches();
    ASSERT_EQ(batches.size(), 3u);
    const std::uint32_t ends[] = {100, 200, 290};
    const std::size_t sizes[] = {60, 100, 90};
    const bool full[] = {true, true, false};
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].endPos, ends[i]) << "batch " << i;
        EXPECT_EQ(batches[i].full, full[i]) << "batch " << i;
        EXPECT_EQ(batches[i].lines.size(), sizes[i]) << "batch " << i;
        for (std::size_t j = 0; j < batches[i].lines.size(); ++j) {
            EXPECT_EQ(batches[i].lines[j], batches[i].texts[j]);  // untagged: the text alone
            seen.push_back(batches[i].texts[j]);
        }
    }
    EXPECT_EQ(seen, texts);
    auto other = b.batches();
    ASSERT_EQ(other.size(), batches.size());
    for (std::size_t i = 0; i < other.size(); ++i) EXPECT_EQ(other[i].lines, batches[i].lines);
}

TEST(TheWriter, HandsATaggedRecordItsStampedLineAndTheSinkItsOwnText) {
    dlk::log::g_LogRdPos.store(0);
    LogItem* chain = chainOf({"hello\n"}, 1);
    FakeSink sink;
    dlk::log::OutputWriter writer({&sink});
    EXPECT_EQ(writer.writeBatch(chain), nullptr);
    writer.flush();
    auto batches = sink.batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].lines.size(), 1u);
    const std::string& line = batches[0].lines[0];
    ASSERT_EQ(line.size(), 30u + 6u);  // "[YYYY-MM-DD hh:mm:ss.mmm] [I] " and the text
    EXPECT_EQ(line.substr(26, 4), "[I] ");
    EXPECT_EQ(line.substr(30), "hello\n");
    EXPECT_EQ(batches[0].texts[0], "hello\n");
    EXPECT_EQ(sink.flushes(), 1);
}

}  // namespace
