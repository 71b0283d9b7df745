// The ring buffer behind the __kfifo_ functions.
//
// Two free-running 32-bit counters over a power-of-two capacity: a position
// is the counter masked with mask, the fill level is in - out modulo 2^32,
// so full and empty are told apart without a flag or a wasted slot, and a
// transfer is at most two block copies (up to the end, then from the start).
//
// Guarantees beyond the plain algorithm, so that no sequence of calls can
// make a copy leave the buffer:
//  - a buffer with mask 0 (never set up, or set-up failed) takes and gives
//    nothing;
//  - a record is stored only when its header counts it exactly (a length
//    the header cannot hold is refused, never truncated);
//  - the record readers never copy or drop more than is stored, so out never
//    passes in even when a header does not match the stream (a buffer mixed
//    with element calls, or skipped while empty).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dlk_kfifo.h"

namespace dlk::util {

inline constexpr int kFifoEInval = -22;
inline constexpr int kFifoENoMem = -12;

unsigned long roundupPowOfTwo(unsigned long n) noexcept;
int fifoAlloc(__kfifo& fifo, uint32_t size, uint32_t esize) noexcept;
void fifoFree(__kfifo& fifo) noexcept;
int fifoInit(__kfifo& fifo, void* buffer, uint32_t size, uint32_t esize) noexcept;

inline bool fifoUsable(const __kfifo* fifo) noexcept {
    return fifo != nullptr && fifo->mask != 0 && fifo->data != nullptr;
}

inline uint32_t fifoLen(const __kfifo& fifo) noexcept { return fifo.in - fifo.out; }
inline uint32_t fifoUnused(const __kfifo& fifo) noexcept {
    return (fifo.mask + 1) - (fifo.in - fifo.out);
}

// Copies len elements from src into the buffer at counter position pos.
inline void fifoCopyIn(__kfifo& fifo, const void* src, uint32_t len, uint32_t pos) noexcept {
    const uint32_t size = fifo.mask + 1;
    const uint32_t esize = fifo.esize;
    uint32_t off = pos & fifo.mask;
    if (esize != 1) {
        off *= esize;
        len *= esize;
        const uint32_t bytes = size * esize;
        const uint32_t first = std::min(len, bytes - off);
        auto* data = static_cast<unsigned char*>(fifo.data);
        std::memcpy(data + off, src, first);
        std::memcpy(data, static_cast<const unsigned char*>(src) + first, len - first);
        return;
    }
    const uint32_t first = std::min(len, size - off);
    auto* data = static_cast<unsigned char*>(fifo.data);
    std::memcpy(data + off, src, first);
    if (len > first) std::memcpy(data, static_cast<const unsigned char*>(src) + first, len - first);
}

// Copies len elements at counter position pos out of the buffer into dst.
inline void fifoCopyOut(const __kfifo& fifo, void* dst, uint32_t len, uint32_t pos) noexcept {
    const uint32_t size = fifo.mask + 1;
    const uint32_t esize = fifo.esize;
    uint32_t off = pos & fifo.mask;
    uint32_t bytes = size;
    if (esize != 1) {
        off *= esize;
        len *= esize;
        bytes *= esize;
    }
    const uint32_t first = std::min(len, bytes - off);
    const auto* data = static_cast<const unsigned char*>(fifo.data);
    std::memcpy(dst, data + off, first);
    if (len > first) std::memcpy(static_cast<unsigned char*>(dst) + first, data, len - first);
}

inline uint32_t fifoIn(__kfifo* fifo, const void* buf, uint32_t len) noexcept {
    if (!fifoUsable(fifo) || buf == nullptr) return 0;
    const uint32_t n = std::min(len, fifoUnused(*fifo));
    if (n == 0) return 0;
    fifoCopyIn(*fifo, buf, n, fifo->in);
    fifo->in += n;
    return n;
}

inline uint32_t fifoOutPeek(const __kfifo* fifo, void* buf, uint32_t len) noexcept {
    if (!fifoUsable(fifo)) return 0;
    const uint32_t n = std::min(len, fifoLen(*fifo));
    if (n != 0 && buf != nullptr) fifoCopyOut(*fifo, buf, n, fifo->out);
    return n;
}

inline uint32_t fifoOut(__kfifo* fifo, void* buf, uint32_t len) noexcept {
    const uint32_t n = fifoOutPeek(fifo, buf, len);
    if (fifo != nullptr) fifo->out += n;
    return n;
}

// The longest record a recsize-byte header counts. The shift is taken modulo
// 32, so a recsize of 4 counts nothing.
inline uint32_t fifoMaxR(uint32_t len, uint32_t recsize) noexcept {
    const uint32_t max = (1u << ((recsize << 3) & 31u)) - 1u;
    return std::min(len, max);
}

// The header at counter position pos: low byte first; every recsize other
// than 1 reads two bytes.
inline uint32_t fifoPeekN(const __kfifo& fifo, uint32_t pos, uint32_t recsize) noexcept {
    const auto* data = static_cast<const unsigned char*>(fifo.data);
    uint32_t n = data[pos & fifo.mask];
    if (recsize != 1) n |= static_cast<uint32_t>(data[(pos + 1) & fifo.mask]) << 8;
    return n;
}

inline uint32_t fifoLenR(const __kfifo* fifo, uint32_t recsize) noexcept {
    if (!fifoUsable(fifo)) return 0;
    return fifoPeekN(*fifo, fifo->out, recsize);
}

// What the header can hold: the written header is at most two bytes wide,
// whatever recsize says.
inline uint32_t fifoRecordLimit(uint32_t recsize) noexcept {
    return std::min<uint32_t>(fifoMaxR(UINT32_MAX, recsize), 0xFFFFu);
}

inline uint32_t fifoInR(__kfifo* fifo, const void* buf, uint32_t len, uint32_t recsize) noexcept {
    if (!fifoUsable(fifo) || recsize == 0) return 0;
    if (len > fifoRecordLimit(recsize)) return 0;
    if (static_cast<uint64_t>(len) + recsize > fifoUnused(*fifo)) return 0;
    if (len != 0 && buf == nullptr) return 0;
    auto* data = static_cast<unsigned char*>(fifo->data);
    data[fifo->in & fifo->mask] = static_cast<unsigned char>(len);
    if (recsize > 1) data[(fifo->in + 1) & fifo->mask] = static_cast<unsigned char>(len >> 8);
    if (len != 0) fifoCopyIn(*fifo, buf, len, fifo->in + recsize);
    fifo->in += len + recsize;
    return len;
}

// The next record's extent as far as it is really stored: its body length
// (header, capped to what follows the header) and the whole advance.
struct RecordSpan {
    uint32_t body;
    uint32_t advance;
};

inline RecordSpan fifoNextRecord(const __kfifo& fifo, uint32_t recsize) noexcept {
    const uint32_t stored = fifoLen(fifo);
    const uint32_t n = fifoPeekN(fifo, fifo.out, recsize);
    if (stored <= recsize) return {0, stored};
    const uint32_t body = std::min(n, stored - recsize);
    return {body, body + recsize};
}

inline uint32_t fifoOutPeekR(const __kfifo* fifo, void* buf, uint32_t len,
                             uint32_t recsize) noexcept {
    if (!fifoUsable(fifo) || fifo->in == fifo->out) return 0;
    const RecordSpan rec = fifoNextRecord(*fifo, recsize);
    const uint32_t m = std::min(len, rec.body);
    if (m != 0 && buf != nullptr) fifoCopyOut(*fifo, buf, m, fifo->out + recsize);
    return m;
}

inline uint32_t fifoOutR(__kfifo* fifo, void* buf, uint32_t len, uint32_t recsize) noexcept {
    if (!fifoUsable(fifo) || fifo->in == fifo->out) return 0;
    const RecordSpan rec = fifoNextRecord(*fifo, recsize);
    const uint32_t m = std::min(len, rec.body);
    if (m != 0 && buf != nullptr) fifoCopyOut(*fifo, buf, m, fifo->out + recsize);
    fifo->out += rec.advance;
    return m;
}

inline void fifoSkipR(__kfifo* fifo, uint32_t recsize) noexcept {
    if (!fifoUsable(fifo) || fifo->in == fifo->out) return;
    fifo->out += fifoNextRecord(*fifo, recsize).advance;
}

}  // namespace dlk::util
