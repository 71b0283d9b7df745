/*
 * dlk_export.h - visibility and attribute macros shared by every dlk header.
 *
 * The library is built with hidden visibility; only declarations marked
 * DLK_API are part of the exported interface.
 */
#ifndef DLK_EXPORT_H
#define DLK_EXPORT_H

#if defined(__GNUC__)
#define DLK_API __attribute__((visibility("default")))
#define DLK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define DLK_API
#define DLK_PRINTF(fmt_index, first_arg)
#endif

#ifdef __cplusplus
#define DLK_BEGIN_DECLS extern "C" {
#define DLK_END_DECLS }
#define DLK_NOEXCEPT noexcept
#else
#define DLK_BEGIN_DECLS
#define DLK_END_DECLS
#define DLK_NOEXCEPT
#endif

#endif /* DLK_EXPORT_H */
