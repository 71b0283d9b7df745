/*
 * dlk_kfifo.h - a first-in first-out ring buffer of fixed-size elements,
 * with a record mode for variable-length records behind a 1- or 2-byte
 * length header.
 *
 * Contract for the whole family:
 *  - The control structure belongs to the caller (embedded or allocated by
 *    it). It is unusable (mask 0) until __kfifo_alloc or __kfifo_init returns
 *    0; every data call on an unusable buffer stores and returns nothing.
 *  - in and out are free-running 32-bit counters: the fill level is
 *    in - out modulo 2^32 and neither is ever reset during use. The capacity
 *    is a power of two >= 2; a position is the counter masked with mask.
 *  - Counts and lengths are in elements for the element calls and in bytes
 *    for the record calls (records need esize 1). A partial store is normal:
 *    the result says how much was taken.
 *  - A null destination discards: __kfifo_out(f, NULL, n) drops up to n
 *    elements, __kfifo_out_r(f, NULL, 0, r) drops the next record.
 *  - No call takes lock or places a memory barrier. A buffer shared between
 *    threads needs every call serialised by the caller, for which lock (a
 *    libuv mutex, initialised by a successful set-up) is provided.
 *  - Only a buffer from __kfifo_alloc is released by __kfifo_free; memory
 *    given to __kfifo_init stays the caller's.
 */
#ifndef DLK_KFIFO_H
#define DLK_KFIFO_H

#include <pthread.h>

#include "dlk_export.h"

DLK_BEGIN_DECLS

/* libuv's mutex type on this platform, declared here so that this header
 * needs no libuv header (the same typedef as libuv's; C11 and C++ both accept
 * the repetition). */
typedef pthread_mutex_t uv_mutex_t;

struct __kfifo {
    unsigned int in;    /* elements ever put in (wraps at 2^32) */
    unsigned int out;   /* elements ever taken out (wraps at 2^32) */
    unsigned int mask;  /* capacity - 1; 0 while the buffer is unusable */
    unsigned int esize; /* bytes per element, >= 1 */
    void* data;         /* capacity * esize bytes */
    uv_mutex_t lock;    /* for the caller; no function here takes it */
};

/* 0 gives 1; otherwise 2^(h+1) for h the highest set bit of the low 32
 * bits, so an exact power of two is doubled (8 gives 16). */
DLK_API unsigned long roundup_pow_of_two(unsigned long n) DLK_NOEXCEPT;

/* Allocates size elements of esize bytes, size rounded up to a power of two,
 * and prints the chosen size on standard output. 0; -22 when the capacity is
 * below 2 (or esize is 0); -12 when the memory cannot be had. */
DLK_API int __kfifo_alloc(struct __kfifo* fifo, unsigned int size, unsigned int esize) DLK_NOEXCEPT;
/* Releases a buffer from __kfifo_alloc and makes the structure unusable. */
DLK_API void __kfifo_free(struct __kfifo* fifo) DLK_NOEXCEPT;
/* Uses size bytes of the caller's memory: the largest power-of-two element
 * count that fits. 0; -22 when that is below 2 (or esize is 0). */
DLK_API int __kfifo_init(struct __kfifo* fifo, void* buffer, unsigned int size,
                         unsigned int esize) DLK_NOEXCEPT;

/* Stores up to len elements; returns how many were stored. */
DLK_API unsigned int __kfifo_in(struct __kfifo* fifo, const void* buf,
                                unsigned int len) DLK_NOEXCEPT;
/* Copies up to len elements without removing them; returns the count. */
DLK_API unsigned int __kfifo_out_peek(struct __kfifo* fifo, void* buf,
                                      unsigned int len) DLK_NOEXCEPT;
/* Removes up to len elements, copying them to buf unless it is NULL. */
DLK_API unsigned int __kfifo_out(struct __kfifo* fifo, void* buf, unsigned int len) DLK_NOEXCEPT;

/* len capped to what a recsize-byte header counts: 255 for 1, 65535 for 2. */
DLK_API unsigned int __kfifo_max_r(unsigned int len, unsigned int recsize) DLK_NOEXCEPT;
/* The length header of the next record; meaningful only when not empty. */
DLK_API unsigned int __kfifo_len_r(struct __kfifo* fifo, unsigned int recsize) DLK_NOEXCEPT;
/* Stores one whole record of len bytes and returns len, or stores nothing
 * and returns 0: when header and body do not fit, or when len is more than
 * the header can count (see __kfifo_max_r). */
DLK_API unsigned int __kfifo_in_r(struct __kfifo* fifo, const void* buf, unsigned int len,
                                  unsigned int recsize) DLK_NOEXCEPT;
/* Copies up to len bytes of the next record, which stays; 0 when empty. */
DLK_API unsigned int __kfifo_out_peek_r(struct __kfifo* fifo, void* buf, unsigned int len,
                                        unsigned int recsize) DLK_NOEXCEPT;
/* Copies up to len bytes of the next record and removes the whole record:
 * what does not fit in buf is lost. 0 when empty. */
DLK_API unsigned int __kfifo_out_r(struct __kfifo* fifo, void* buf, unsigned int len,
                                   unsigned int recsize) DLK_NOEXCEPT;
/* Removes the next record; does nothing on an empty buffer. */
DLK_API void __kfifo_skip_r(struct __kfifo* fifo, unsigned int recsize) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_KFIFO_H */
