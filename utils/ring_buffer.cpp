// Set-up and release of the ring buffer (the data path is inline in
// ring_buffer.h).
#include "utils/ring_buffer.h"

#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

static_assert(std::is_same_v<uv_mutex_t, pthread_mutex_t>,
              "dlk_kfifo.h declares libuv's mutex type as pthread_mutex_t");

namespace dlk::util {

namespace {

bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The largest power of two not above n (0 stays 0).
uint32_t rounddownPowOfTwo(uint32_t n) {
    if (n == 0) return 0;
    return 1u << (31 - __builtin_clz(n));
}

void makeUnusable(__kfifo& fifo) {
    fifo.mask = 0;
    fifo.data = nullptr;
}

}  // namespace

unsigned long roundupPowOfTwo(unsigned long n) noexcept {
    const auto low = static_cast<uint32_t>(n);
    if (low == 0) return 1;
    const int h = 31 - __builtin_clz(low);
    // Shifted in 64 bits: 2^32 where unsigned long has 64 bits, 0 (not
    // undefined) where it has 32.
    return static_cast<unsigned long>(uint64_t{1} << (h + 1));
}

int fifoAlloc(__kfifo& fifo, uint32_t size, uint32_t esize) noexcept {
    if (!isPowerOfTwo(size)) size = static_cast<uint32_t>(roundupPowOfTwo(size));
    std::printf("+++++++++++kfifo malloc size = %u\n", size);
    fifo.in = 0;
    fifo.out = 0;
    fifo.esize = esize;
    if (size < 2 || esize == 0) {
        makeUnusable(fifo);
        return kFifoEInval;
    }
    const uint64_t bytes = static_cast<uint64_t>(size) * esize;
    void* data = bytes > UINT32_MAX ? nullptr : std::malloc(static_cast<size_t>(bytes));
    if (data == nullptr) {
        makeUnusable(fifo);
        return kFifoENoMem;
    }
    fifo.data = data;
    fifo.mask = size - 1;
    uv_mutex_init(&fifo.lock);
    return 0;
}

void fifoFree(__kfifo& fifo) noexcept {
    std::free(fifo.data);
    fifo.in = 0;
    fifo.out = 0;
    fifo.esize = 0;
    fifo.mask = 0;
    fifo.data = nullptr;
}

int fifoInit(__kfifo& fifo, void* buffer, uint32_t size, uint32_t esize) noexcept {
    // An element size of 0 counts no elements at all; refusing it keeps the
    // division below defined.
    if (esize != 0) size /= esize;
    if (!isPowerOfTwo(size)) size = rounddownPowOfTwo(size);
    fifo.in = 0;
    fifo.out = 0;
    fifo.esize = esize;
    fifo.data = buffer;
    if (size < 2 || esize == 0 || buffer == nullptr) {
        fifo.mask = 0;
        return kFifoEInval;
    }
    fifo.mask = size - 1;
    uv_mutex_init(&fifo.lock);
    return 0;
}

}  // namespace dlk::util
