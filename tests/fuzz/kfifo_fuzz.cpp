// A random sequence of ring-buffer operations, in element mode or in record
// mode, checked step by step against a plain model (a deque of elements, or
// a deque of records). The counters start at a random value so that they
// wrap past 2^32 during the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

#include "dlk_kfifo.h"

namespace {

// Aborting is what makes the fuzzer record the input as a failure, and unlike assert it also works
// in builds that define NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

struct Source {
    // The counter runs on across calls and wraps after 255, so neighbouring bytes differ and a
    // shifted or repeated copy shows up in the comparison.
    unsigned char next = 0;
    std::vector<unsigned char> take(size_t n) {
        std::vector<unsigned char> v(n);
        for (auto& b : v) b = next++;
        return v;
    }
};

void elementMode(FuzzedDataProvider& in) {
    const unsigned esize = in.ConsumeIntegralInRange(1u, 8u);
    const unsigned bytes = in.ConsumeIntegralInRange(0u, 4096u);
    std::vector<unsigned char> memory(bytes);
    __kfifo f{};
    const int rc = __kfifo_init(&f, memory.data(), bytes, esize);
    // The expected capacity is the largest power of two that fits: 100 bytes of 3-byte elements
    // hold 33, so cap becomes 32 and the mask 31. With room for fewer than two elements cap stays
    // 1 and init has to refuse with -22.
    unsigned cap = 1;
    while (cap * 2 <= bytes / esize) cap *= 2;
    if (cap < 2) {
        check(rc == -22 && f.mask == 0);
        return;
    }
    check(rc == 0 && f.mask + 1 == cap);
    // Equal counters mean an empty ring whatever their value, so both must get the same random
    // start.
    f.in = f.out = in.ConsumeIntegral<unsigned>();
    std::deque<unsigned char> model;  // esize bytes per element
    Source src;
    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange(0, 2);
        const unsigned n = in.ConsumeIntegralInRange(0u, 2 * cap + 2);
        const unsigned stored = static_cast<unsigned>(model.size() / esize);
        if (op == 0) {
            const auto block = src.take(size_t{n} * esize);
            // Oversized requests are cut short, not refused: with cap 8 and 5 stored, a write of 6
            // takes 3. The model then keeps just that prefix of the block.
            const unsigned want = std::min(n, cap - stored);
            check(__kfifo_in(&f, block.data(), n) == want);
            model.insert(model.end(), block.begin(), block.begin() + want * esize);
        } else {
            const bool discard = op == 1 && in.ConsumeBool();
            // The extra byte keeps data() non-null when n is 0, so a null pointer reaches the ring
            // only when discard is chosen.
            std::vector<unsigned char> got(size_t{n} * esize + 1);
            const unsigned want = std::min(n, stored);
            const unsigned res = op == 1 ? __kfifo_out(&f, discard ? nullptr : got.data(), n)
                                         : __kfifo_out_peek(&f, got.data(), n);
            check(res == want);
            if (!discard) check(std::equal(got.begin(), got.begin() + want * esize, model.begin()));
            // A peek leaves the model as it is, so the next operation must still find the same
            // elements at the front.
            if (op == 1) model.erase(model.begin(), model.begin() + want * esize);
        }
        // The unsigned difference holds across the wrap: in at 3 and out at 4294967294 give 5
        // stored elements.
        check(f.in - f.out == model.size() / esize);
    }
}

void recordMode(FuzzedDataProvider& in) {
    const unsigned recsize = in.ConsumeBool() ? 2 : 1;
    const unsigned limit = recsize == 1 ? 255 : 65535;
    // The largest size lets the two-byte length limit decide alone: a body of 65536 plus 2 length
    // bytes would find room in 131072, so it is refused for its length.
    const unsigned bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, 1024u)
                                            : in.PickValueInArray({4096u, 65536u, 131072u});
    std::vector<unsigned char> memory(bytes);
    __kfifo f{};
    const int rc = __kfifo_init(&f, memory.data(), bytes, 1);
    unsigned cap = 1;
    while (cap * 2 <= bytes) cap *= 2;
    if (cap < 2) {
        check(rc == -22);
        return;
    }
    check(rc == 0);
    f.in = f.out = in.ConsumeIntegral<unsigned>();
    std::deque<std::vector<unsigned char>> model;
    unsigned used = 0;
    Source src;
    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange(0, 4);
        if (op == 0) {
            const unsigned len = in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, 64u)
                                                  : in.ConsumeIntegralInRange(0u, cap + 4);
            const auto body = src.take(len);
            // A record is stored whole or not at all: with cap 16, used 10 and recsize 1 a body of
            // 5 fits and one of 6 does not. used never exceeds cap, so the subtraction cannot
            // wrap.
            const bool fits = len <= limit && len + recsize <= cap - used;
            // A stored empty record returns 0 just like a refused one. The counter check at the
            // end of the loop tells them apart, because the stored one still adds recsize.
            check(__kfifo_in_r(&f, body.data(), len, recsize) == (fits ? len : 0));
            if (fits) {
                model.push_back(body);
                used += len + recsize;
            }
        } else if (op == 4) {
            if (!model.empty()) {
                check(__kfifo_len_r(&f, recsize) == model.front().size());
                used -= static_cast<unsigned>(model.front().size()) + recsize;
                model.pop_front();
            }
            // This also runs on an empty ring, where the counters must not move.
            __kfifo_skip_r(&f, recsize);
        } else {
            const unsigned room = in.ConsumeIntegralInRange(0u, 300u);
            const bool discard = op == 1 && in.ConsumeBool();
            std::vector<unsigned char> got(room + 1);
            const unsigned res =
                op == 3 ? __kfifo_out_peek_r(&f, got.data(), room, recsize)
                        : __kfifo_out_r(&f, discard ? nullptr : got.data(), room, recsize);
            if (model.empty()) {
                check(res == 0);
                continue;
            }
            const auto& front = model.front();
            // A short read gets the start of the record and loses the rest: 50 bytes read with
            // room for 10 return 10, yet with recsize 1 the ring frees 51. A peek (op 3) frees
            // nothing.
            const unsigned want = std::min<unsigned>(room, static_cast<unsigned>(front.size()));
            check(res == want);
            if (!discard) check(std::equal(got.begin(), got.begin() + want, front.begin()));
            if (op != 3) {
                used -= static_cast<unsigned>(front.size()) + recsize;
                model.pop_front();
            }
        }
        check(f.in - f.out == used);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        recordMode(in);
    } else {
        elementMode(in);
    }
    return 0;
}
