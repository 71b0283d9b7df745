/*
 * dlk_hex.h - bytes to hexadecimal text and back, and hex dumps.
 *
 * Contract for the whole family:
 *  - All hex output is lower case. Nothing here fails except by running out
 *    of memory in format_hex_buf (the process exits with status -1; a null
 *    result means only the final copy could not be allocated).
 *  - A dump row holds 16 or 32 bytes (any other row size is 16). Bytes are
 *    printed one by one, or in groups of 2, 4 or 8 read as one native
 *    integer, when the group size divides the row's byte count.
 *  - prefixType 1 starts each line with the row's address ("%p"); any other
 *    value with its byte offset ("%.8x"). Lines have the form
 *    "<prefix><address or offset>: <row>\n". A NULL prefix is an empty one.
 *  - A negative or zero length, or a NULL buffer, is an empty dump.
 */
#ifndef DLK_HEX_H
#define DLK_HEX_H

#include <stddef.h>

#include "dlk_export.h"

DLK_BEGIN_DECLS

/* Two digits per byte, high nibble first, no terminator; returns dst+2*len. */
DLK_API char* DLK_bin2hex(char* dst, const unsigned char* src, unsigned len) DLK_NOEXCEPT;
/* 0-15 for a hex digit of either case, -1 for anything else. */
DLK_API int hex_to_bin(char ch) DLK_NOEXCEPT;

/* Formats at most one row (the first rowsize bytes of buf) into linebuf,
 * with the ASCII column when ascii is non-zero. Never writes past
 * linebuflen; the text is always terminated when linebuflen > 0. Returns the
 * characters stored, terminator not counted. */
DLK_API int hex_dump_to_buffer(const void* buf, int len, int rowsize, int groupsize, char* linebuf,
                               size_t linebuflen, int ascii) DLK_NOEXCEPT;
/* The whole dump on standard output, followed by one empty line. */
DLK_API void print_hex_dump(const char* prefix, int prefixType, int rowsize, int groupsize,
                            const void* buf, int len, int ascii) DLK_NOEXCEPT;
/* print_hex_dump with rows of 16 single bytes and the ASCII column. */
DLK_API void print_hex_dump_bytes(const char* prefix, int prefixType, const void* buf,
                                  int len) DLK_NOEXCEPT;
/* The whole dump as one text allocated with malloc; the caller frees it.
 * No empty line at the end; an empty dump is an empty text. */
DLK_API char* format_hex_buf(const char* prefix, int prefixType, int rowsize, int groupsize,
                             const void* buf, int len, int ascii) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_HEX_H */
