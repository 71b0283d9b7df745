// Exported ring-buffer functions: thin entries into dlk::util.
#include "dlk_kfifo.h"

#include "utils/ring_buffer.h"

using namespace dlk::util;

extern "C" {

DLK_API unsigned long roundup_pow_of_two(unsigned long n) noexcept { return roundupPowOfTwo(n); }

// A size of 5 elements becomes 8; a product of size and esize beyond 32 bits returns kFifoENoMem.
DLK_API int __kfifo_alloc(struct __kfifo* fifo, unsigned int size, unsigned int esize) noexcept {
    return fifo == nullptr ? kFifoEInval : fifoAlloc(*fifo, size, esize);
}

// Passes fifo->data to free(), so it must be malloc'ed storage. Afterwards mask is 0 and transfers
// return 0.
DLK_API void __kfifo_free(struct __kfifo* fifo) noexcept {
    if (fifo != nullptr) fifoFree(*fifo);
}

// Here size is in bytes: 100 with esize 8 makes 12 elements, rounded down to 8.
DLK_API int __kfifo_init(struct __kfifo* fifo, void* buffer, unsigned int size,
                         unsigned int esize) noexcept {
    return fifo == nullptr ? kFifoEInval : fifoInit(*fifo, buffer, size, esize);
}

// Counts in elements and stores what fits: with 6 of 8 slots filled, a len of 5 stores 2.
DLK_API unsigned int __kfifo_in(struct __kfifo* fifo, const void* buf, unsigned int len) noexcept {
    return fifoIn(fifo, buf, len);
}

DLK_API unsigned int __kfifo_out_peek(struct __kfifo* fifo, void* buf, unsigned int len) noexcept {
    return fifoOutPeek(fifo, buf, len);
}

// A null buf still advances out, discarding the elements.
DLK_API unsigned int __kfifo_out(struct __kfifo* fifo, void* buf, unsigned int len) noexcept {
    return fifoOut(fifo, buf, len);
}

// One header byte allows 255, two allow 65535.
DLK_API unsigned int __kfifo_max_r(unsigned int len, unsigned int recsize) noexcept {
    return fifoMaxR(len, recsize);
}

DLK_API unsigned int __kfifo_len_r(struct __kfifo* fifo, unsigned int recsize) noexcept {
    return fifoLenR(fifo, recsize);
}

// All or nothing: 10 bytes with recsize 2 need 12 free, otherwise 0 is returned.
DLK_API unsigned int __kfifo_in_r(struct __kfifo* fifo, const void* buf, unsigned int len,
                                  unsigned int recsize) noexcept {
    return fifoInR(fifo, buf, len, recsize);
}

DLK_API unsigned int __kfifo_out_peek_r(struct __kfifo* fifo, void* buf, unsigned int len,
                                        unsigned int recsize) noexcept {
    return fifoOutPeekR(fifo, buf, len, recsize);
}

// Removes the whole record even if len is shorter than its body; the rest is lost.
DLK_API unsigned int __kfifo_out_r(struct __kfifo* fifo, void* buf, unsigned int len,
                                   unsigned int recsize) noexcept {
    return fifoOutR(fifo, buf, len, recsize);
}

// Drops one record without copying; an empty buffer stays as it is.
DLK_API void __kfifo_skip_r(struct __kfifo* fifo, unsigned int recsize) noexcept {
    fifoSkipR(fifo, recsize);
}

}  // extern "C"
