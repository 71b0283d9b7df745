// The ring buffer through its exported functions: set-up and rounding,
// partial stores, counters that wrap past 2^32 while data crosses the end of
// the buffer, and record mode with 1- and 2-byte headers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "dlk_kfifo.h"

namespace {

// Starting at 1 keeps stored bytes distinct from zero-filled memory.
std::vector<unsigned char> iota(size_t n, unsigned char first = 1) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// mask is the capacity less one, so a refused set-up with mask 0 shows a capacity of 1 here,
// although nothing can be stored.
unsigned capacity(const __kfifo& f) { return f.mask + 1; }

// A buffer of caller memory, set up with __kfifo_init.
struct OwnFifo {
    // The fifo keeps a pointer into memory, so an OwnFifo must not be copied and memory must not
    // be reallocated while the fifo is in use.
    explicit OwnFifo(unsigned bytes, unsigned esize = 1) : memory(bytes) {
        rc = __kfifo_init(&fifo, memory.data(), bytes, esize);
    }
    // Starts both counters at start, as a buffer in long use would have them.
    void startAt(unsigned start) { fifo.in = fifo.out = start; }
    // Unsigned subtraction stays right after in has wrapped: 3 - 0xFFFFFFFD is 6.
    unsigned len() const { return fifo.in - fifo.out; }
    std::vector<unsigned char> memory;
    __kfifo fifo{};
    int rc = 0;
};

TEST(UtilsRingBuffer, RoundsUpAndDoublesExactPowersOfTwo) {
    // unsigned long has 64 bits on 64-bit Linux and 32 on 32-bit ARM: the
    // power above 2^31 is 2^32 there and 0 here, and inputs past 32 bits
    // exist only where they fit.
    const struct {
        // The expected power is the first one above the low 32 bits of n. That is why 8 gives 16,
        // 0 gives 1, and 0x100000003 gives 4 just as 3 does.
        std::uint64_t n, want64, want32;
    } cases[] = {
        {0, 1, 1},
        {1, 2, 2},
        {5, 8, 8},
        {8, 16, 16},
        {3, 4, 4},
        {100, 128, 128},
        {0x7fffffffU, 0x80000000U, 0x80000000U},
        {0x80000000U, 0x100000000U, 0},
        {0x80000005U, 0x100000000U, 0},
        {0x100000000U, 1, 0},
        {0x100000003U, 4, 0},
    };
    constexpr bool wide = sizeof(unsigned long) == 8;
    for (const auto& c : cases) {
        // The check comes before the cast below, which would otherwise cut the value down to a
        // different input.
        if (c.n > ULONG_MAX) continue;
        EXPECT_EQ(roundup_pow_of_two(static_cast<unsigned long>(c.n)), wide ? c.want64 : c.want32)
            << c.n;
    }
}

// printed is the element count announced on stdout, expected even when the call is refused; mask
// is what must remain in the fifo afterwards.
struct AllocCase {
    unsigned size, esize;
    int rc;
    unsigned printed;
    unsigned mask;
};

void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.size << "x" << c.esize; }

class UtilsRingBufferAlloc : public testing::TestWithParam<AllocCase> {};

TEST_P(UtilsRingBufferAlloc, PrintsTheChosenSizeAndSetsTheCapacity) {
    const AllocCase& c = GetParam();
    __kfifo f{};
    // Non-zero counters make it visible that allocation resets them, on refusal too.
    f.in = f.out = 77;
    testing::internal::CaptureStdout();
    const int rc = __kfifo_alloc(&f, c.size, c.esize);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(out, "+++++++++++kfifo malloc size = " + std::to_string(c.printed) + "\n");
    EXPECT_EQ(f.mask, c.mask);
    EXPECT_EQ(f.in, 0u);
    EXPECT_EQ(f.out, 0u);
    if (rc == 0) {
        EXPECT_NE(f.data, nullptr);
        EXPECT_EQ(f.esize, c.esize);
    } else {
        EXPECT_EQ(f.data, nullptr);
    }
    // Freeing is also done after a refused allocation, so it has to accept a fifo without data.
    __kfifo_free(&f);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.mask, 0u);
    EXPECT_EQ(f.esize, 0u);
}

// Sizes count elements, not bytes: 3 elements of 8 bytes become 4 elements with mask 3. An exact
// power stays as it is here, so 128 is not doubled to 256 as roundup_pow_of_two would do. Sizes 0
// and 1 both round to 1, which is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, UtilsRingBufferAlloc,
                         testing::Values(AllocCase{100, 1, 0, 128, 127},
                                         AllocCase{128, 1, 0, 128, 127}, AllocCase{0, 1, -22, 1, 0},
                                         AllocCase{1, 1, -22, 1, 0}, AllocCase{2, 1, 0, 2, 1},
                                         AllocCase{3, 8, 0, 4, 3},
                                         // Rounds up to 2^32, which does not fit the 32-bit size.
                                         AllocCase{0x80000001u, 1, -22, 0, 0},
                                         // 2^31 elements of 4 bytes: more bytes than 32 bits count.
                                         AllocCase{0x80000000u, 4, -12, 0x80000000u, 0},
                                         // No element size: nothing could ever be stored.
                                         AllocCase{16, 0, -22, 16, 0}));

// Caller memory cannot grow, so init rounds down where alloc rounds up: 96 bytes of 4-byte
// elements are 24 elements, of which 16 are used. Seven bytes hold only one such element, which is
// too few, so the set-up is refused.
TEST(UtilsRingBuffer, InitUsesTheLargestPowerOfTwoThatFits) {
    const struct {
        unsigned bytes, esize;
        int rc;
        unsigned capacity;
    } cases[] = {
        {100, 1, 0, 64}, {96, 4, 0, 16}, {64, 1, 0, 64}, {2, 1, 0, 2},
        {1, 1, -22, 1},  {7, 4, -22, 1}, {0, 1, -22, 1}, {16, 0, -22, 1},
    };
    for (const auto& c : cases) {
        OwnFifo f(c.bytes, c.esize);
        EXPECT_EQ(f.rc, c.rc) << c.bytes << "/" << c.esize;
        EXPECT_EQ(capacity(f.fifo), c.capacity) << c.bytes << "/" << c.esize;
        // The data pointer is set even when init refuses, unlike after a refused allocation, where
        // it is null. A non-null pointer is thus no sign of a usable fifo.
        EXPECT_EQ(f.fifo.data, f.memory.data());
    }
}

TEST(UtilsRingBuffer, StoresWhatFitsAndReportsIt) {
    OwnFifo f(8);
    const auto data = iota(8);
    EXPECT_EQ(__kfifo_in(&f.fifo, data.data(), 6), 6u);
    // Two places are left, so the first two of the five bytes go in and the rest are not stored.
    // All 8 places can be filled, as no slot is kept free to tell full from empty.
    EXPECT_EQ(__kfifo_in(&f.fifo, data.data(), 5), 2u);
    EXPECT_EQ(f.len(), 8u);
    EXPECT_EQ(__kfifo_in(&f.fifo, data.data(), 1), 0u);

    std::vector<unsigned char> got(16);
    EXPECT_EQ(__kfifo_out(&f.fifo, got.data(), 16), 8u);
    got.resize(8);
    EXPECT_EQ(got, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 1, 2}));
    EXPECT_EQ(__kfifo_out(&f.fifo, got.data(), 1), 0u);
}

TEST(UtilsRingBuffer, PeekKeepsAndNullDestinationDiscards) {
    OwnFifo f(8);
    const auto data = iota(5);
    ASSERT_EQ(__kfifo_in(&f.fifo, data.data(), 5), 5u);
    std::vector<unsigned char> got(5);
    EXPECT_EQ(__kfifo_out_peek(&f.fifo, got.data(), 5), 5u);
    EXPECT_EQ(got, data);
    EXPECT_EQ(f.len(), 5u);

    // The count returned is the number removed, although nothing was copied.
    EXPECT_EQ(__kfifo_out(&f.fifo, nullptr, 3), 3u);
    EXPECT_EQ(f.len(), 2u);
    got.assign(2, 0);
    EXPECT_EQ(__kfifo_out(&f.fifo, got.data(), 2), 2u);
    EXPECT_EQ(got, (std::vector<unsigned char>{4, 5}));
}

TEST(UtilsRingBuffer, AnUnusableBufferTakesAndGivesNothing) {
    __kfifo f{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(__kfifo_alloc(&f, 1, 1), -22);
    // Ends the capture and drops the size message, which is not the subject here.
    testing::internal::GetCapturedStdout();
    unsigned char b[4] = {1, 2, 3, 4};
    // The fifo now has mask 0 and no data, so both the element calls and the record calls must
    // leave it alone.
    EXPECT_EQ(__kfifo_in(&f, b, 4), 0u);
    EXPECT_EQ(__kfifo_out(&f, b, 4), 0u);
    EXPECT_EQ(__kfifo_in_r(&f, b, 2, 1), 0u);
    EXPECT_EQ(__kfifo_out_r(&f, b, 4, 1), 0u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 0u);
    __kfifo_skip_r(&f, 1);
    EXPECT_EQ(f.in, 0u);
    EXPECT_EQ(f.out, 0u);
}

// Counters that start just below 2^32 (or anywhere else) keep the fill
// level, free space and positions right, and data that crosses the end of
// the buffer reads back in order.
struct WrapCase {
    unsigned start;
    unsigned esize;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.start << "/" << c.esize; }

class UtilsRingBufferWrap : public testing::TestWithParam<WrapCase> {};

TEST_P(UtilsRingBufferWrap, KeepsOrderWhenCountersWrap) {
    const WrapCase& c = GetParam();
    OwnFifo f(16 * c.esize, c.esize);
    ASSERT_EQ(f.rc, 0);
    f.startAt(c.start);
    unsigned char next = 1, expect = 1;
    // Each round offers 3 to 9 elements and takes at most 5, so the buffer fills up and some
    // stores become partial.
    for (int round = 0; round < 20; ++round) {
        const unsigned want = 3 + static_cast<unsigned>(round % 7);
        auto block = iota(want * c.esize, next);
        // The free space has to be read before the store, which changes the fill level.
        const unsigned free = 16 - f.len();
        const unsigned stored = __kfifo_in(&f.fifo, block.data(), want);
        ASSERT_EQ(stored, std::min(want, free));
        // The pattern moves on only by what was stored, so bytes that did not fit are offered
        // again next round and the stream has no gap.
        next = static_cast<unsigned char>(next + stored * c.esize);

        std::vector<unsigned char> got(5 * c.esize);
        const unsigned before = f.len();
        const unsigned taken = __kfifo_out(&f.fifo, got.data(), 5);
        ASSERT_EQ(taken, std::min(5u, before));
        // expect lives across the rounds, so this checks the order of the whole stream and not
        // just of one block. Both pattern counters wrap after 255 in the same way.
        for (unsigned i = 0; i < taken * c.esize; ++i, ++expect) ASSERT_EQ(got[i], expect) << round;
        ASSERT_LE(f.len(), 16u);
    }
    EXPECT_NE(f.fifo.in, c.start);
}

// 0xFFFFFFF0, 0xFFFFFFFE and 0xFFFFFFF5 lie 16, 2 and 11 steps below the wrap to 0, so the
// counters pass it early in the run. 0x7FFFFFFD passes 2^31, where a signed comparison would
// change its answer. The 3-byte elements show that the element size need not be a power of two.
INSTANTIATE_TEST_SUITE_P(Starts, UtilsRingBufferWrap,
                         testing::Values(WrapCase{0, 1}, WrapCase{0xFFFFFFF0u, 1},
                                         WrapCase{0xFFFFFFFEu, 1}, WrapCase{0xFFFFFFF5u, 4},
                                         WrapCase{0x7FFFFFFDu, 3}));

TEST(UtilsRingBuffer, StoreAcrossTheEndIsSplitInTwo) {
    OwnFifo f(8);
    f.startAt(0xFFFFFFFDu);  // position 5: three bytes to the end
    const auto data = iota(6, 10);
    ASSERT_EQ(__kfifo_in(&f.fifo, data.data(), 6), 6u);
    EXPECT_EQ(f.fifo.in, 3u);
    EXPECT_EQ(f.len(), 6u);
    // Bytes 10, 11 and 12 fill positions 5 to 7, and 13, 14 and 15 go on from position 0.
    // Positions 3 and 4 keep their zeros.
    EXPECT_EQ(f.memory, (std::vector<unsigned char>{13, 14, 15, 0, 0, 10, 11, 12}));
    std::vector<unsigned char> got(6);
    ASSERT_EQ(__kfifo_out(&f.fifo, got.data(), 6), 6u);
    EXPECT_EQ(got, data);
}

TEST(UtilsRingBuffer, RecordHeaderLimits) {
    // The limit is the smaller of the given length and what the header can count. A header size
    // other than 1 or 2, such as 4 here, gives 0.
    EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
    EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
    EXPECT_EQ(__kfifo_max_r(40, 1), 40u);
    EXPECT_EQ(__kfifo_max_r(40, 4), 0u);
}

class UtilsRingBufferRecords : public testing::TestWithParam<unsigned> {};

TEST_P(UtilsRingBufferRecords, StoresWholeRecordsOrNothing) {
    const unsigned recsize = GetParam();
    OwnFifo f(32);
    const auto body = iota(10);
    // Exactly one byte short of header plus body: nothing is stored.
    f.fifo.in = f.fifo.out + 32 - (10 + recsize - 1);
    // The counters were set by hand because only the fill level matters here. With a 1-byte header
    // the record needs 11 bytes and 10 are free.
    EXPECT_EQ(__kfifo_in_r(&f.fifo, body.data(), 10, recsize), 0u);
    EXPECT_EQ(f.len(), 32 - (10 + recsize - 1));
    f.fifo.out = f.fifo.in = 0;
    // Now exactly header plus body is free: in starts at 21 for a 1-byte header and ends at 32, a
    // full buffer.
    f.fifo.in = 32 - (10 + recsize);
    EXPECT_EQ(__kfifo_in_r(&f.fifo, body.data(), 10, recsize), 10u);
    EXPECT_EQ(f.len(), 32u);
}

TEST_P(UtilsRingBufferRecords, ReadsRecordsBackAcrossTheEnd) {
    const unsigned recsize = GetParam();
    OwnFifo f(64);
    // This is position 48, with 16 bytes left to the end. The four records take 40 or 44 bytes
    // with their headers, so the first pass crosses both the end of the buffer and the wrap of the
    // counters.
    f.startAt(0xFFFFFFF0u);
    const std::vector<std::vector<unsigned char>> records = {iota(10, 1), iota(0), iota(1, 50),
                                                             iota(25, 100)};
    for (int pass = 0; pass < 4; ++pass) {
        for (const auto& r : records)
            ASSERT_EQ(__kfifo_in_r(&f.fifo, r.data(), r.size(), recsize), r.size());
        for (const auto& r : records) {
            // The empty record reads as length 0, just like an empty buffer, so comparing the
            // counters is the way to tell that a record is waiting.
            ASSERT_NE(f.fifo.in, f.fifo.out);
            EXPECT_EQ(__kfifo_len_r(&f.fifo, recsize), r.size());
            std::vector<unsigned char> got(64);
            EXPECT_EQ(__kfifo_out_peek_r(&f.fifo, got.data(), 64, recsize), r.size());
            // Clearing the peeked bytes makes sure the next comparison sees what the real read
            // copied.
            got.assign(64, 0);
            const unsigned n = __kfifo_out_r(&f.fifo, got.data(), 64, recsize);
            got.resize(n);
            EXPECT_EQ(got, r);
        }
        EXPECT_EQ(f.len(), 0u);
    }
    EXPECT_EQ(__kfifo_out_r(&f.fifo, nullptr, 64, recsize), 0u);
}

TEST_P(UtilsRingBufferRecords, ShortReadLosesTheRestOfTheRecord) {
    const unsigned recsize = GetParam();
    OwnFifo f(64);
    const auto body = iota(10);
    const auto second = iota(3, 90);
    ASSERT_EQ(__kfifo_in_r(&f.fifo, body.data(), 10, recsize), 10u);
    ASSERT_EQ(__kfifo_in_r(&f.fifo, second.data(), 3, recsize), 3u);
    std::vector<unsigned char> got(4);
    EXPECT_EQ(__kfifo_out_peek_r(&f.fifo, got.data(), 4, recsize), 4u);
    // Peeking removes nothing: both bodies (10 + 3) and both headers are still there.
    EXPECT_EQ(f.len(), 13 + 2 * recsize);
    // The result counts the bytes copied, not those removed. The other six bytes of the record are
    // gone, and the next read starts at the second header.
    EXPECT_EQ(__kfifo_out_r(&f.fifo, got.data(), 4, recsize), 4u);
    EXPECT_EQ(got, iota(4));
    EXPECT_EQ(f.len(), 3 + recsize);
    // A null destination drops the next record whole.
    EXPECT_EQ(__kfifo_out_r(&f.fifo, nullptr, 0, recsize), 0u);
    EXPECT_EQ(f.len(), 0u);
}

TEST_P(UtilsRingBufferRecords, RefusesARecordLongerThanItsHeaderCounts) {
    const unsigned recsize = GetParam();
    const unsigned max = recsize == 1 ? 255u : 65535u;
    // With 2^18 bytes there is ample space, so a refusal can only come from the header's limit.
    OwnFifo f(1u << 18);
    std::vector<unsigned char> body(max + 1, 0xAA);
    EXPECT_EQ(__kfifo_in_r(&f.fifo, body.data(), max + 1, recsize), 0u);
    EXPECT_EQ(f.len(), 0u);
    EXPECT_EQ(__kfifo_in_r(&f.fifo, body.data(), max, recsize), max);
    EXPECT_EQ(__kfifo_len_r(&f.fifo, recsize), max);
    EXPECT_EQ(f.len(), max + recsize);
}

TEST_P(UtilsRingBufferRecords, SkipRemovesOneRecordAndIgnoresAnEmptyBuffer) {
    const unsigned recsize = GetParam();
    OwnFifo f(32);
    // The assignment keeps the vector's size and so its storage, which the fifo still points to.
    // Skipping must compare the counters before it believes a header.
    f.memory.assign(32, 7);  // stale bytes that look like a header
    __kfifo_skip_r(&f.fifo, recsize);
    EXPECT_EQ(f.fifo.out, 0u);
    const auto a = iota(4), b = iota(2, 40);
    ASSERT_EQ(__kfifo_in_r(&f.fifo, a.data(), 4, recsize), 4u);
    ASSERT_EQ(__kfifo_in_r(&f.fifo, b.data(), 2, recsize), 2u);
    __kfifo_skip_r(&f.fifo, recsize);
    std::vector<unsigned char> got(8);
    // The read is evaluated before resize runs, so it writes into all 8 bytes, and the vector is
    // then cut to the record's length.
    got.resize(__kfifo_out_r(&f.fifo, got.data(), 8, recsize));
    EXPECT_EQ(got, b);
}

INSTANTIATE_TEST_SUITE_P(HeaderSizes, UtilsRingBufferRecords, testing::Values(1u, 2u));

TEST(UtilsRingBuffer, TwoByteHeaderIsLowByteFirst) {
    OwnFifo f(512);
    std::vector<unsigned char> body(300, 0x55);
    ASSERT_EQ(__kfifo_in_r(&f.fifo, body.data(), 300, 2), 300u);
    // 300 is 0x12C, so 0x2C comes first and 0x01 second (44 + 256), with the body from index 2.
    // The order is fixed by the format and not by the machine.
    EXPECT_EQ(f.memory[0], 0x2C);
    EXPECT_EQ(f.memory[1], 0x01);
    EXPECT_EQ(f.memory[2], 0x55);
    EXPECT_EQ(__kfifo_len_r(&f.fifo, 2), 300u);
}

// A header that does not match what is stored (element writes read as
// records) never moves out past in nor copies bytes that are not there.
TEST(UtilsRingBuffer, MismatchedHeaderNeverPassesTheStoredBytes) {
    OwnFifo f(16);
    const unsigned char junk[3] = {200, 1, 2};
    ASSERT_EQ(__kfifo_in(&f.fifo, junk, 3), 3u);
    std::vector<unsigned char> got(255, 0);
    // The first byte, 200, is taken as a 1-byte header, but only two bytes follow it, so the copy
    // is cut to two.
    EXPECT_EQ(__kfifo_out_peek_r(&f.fifo, got.data(), 255, 1), 2u);
    EXPECT_EQ(__kfifo_out_r(&f.fifo, got.data(), 255, 1), 2u);
    EXPECT_EQ(f.len(), 0u);
    ASSERT_EQ(__kfifo_in(&f.fifo, junk, 3), 3u);
    // As a 2-byte header, 200 and 1 claim 456 bytes while one is stored. The skip has to stop at
    // in; going further would make the unsigned fill level huge.
    __kfifo_skip_r(&f.fifo, 2);
    EXPECT_EQ(f.len(), 0u);
    // The buffer is still whole: a full store fits again.
    const auto full = iota(16);
    // full holds just 16 bytes, so this call relies on the store reading no more than the free
    // space, whatever count is asked for.
    EXPECT_EQ(__kfifo_in(&f.fifo, full.data(), 20), 16u);
}

TEST(UtilsRingBuffer, AllocatedBufferWorksAndFreeMakesItUnusable) {
    __kfifo f{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(__kfifo_alloc(&f, 5, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "+++++++++++kfifo malloc size = 8\n");
    const uint32_t in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Counts are in elements: the request for 5 was rounded up to 8, so 8 of the 10 integers fit,
    // 32 bytes in all.
    EXPECT_EQ(__kfifo_in(&f, in, 10), 8u);
    uint32_t out[8] = {};
    EXPECT_EQ(__kfifo_out(&f, out, 8), 8u);
    EXPECT_EQ(out[7], 8u);
    __kfifo_free(&f);
    // After the free, a store must return 0 and not touch the released memory.
    EXPECT_EQ(__kfifo_in(&f, in, 1), 0u);
}

}  // namespace
