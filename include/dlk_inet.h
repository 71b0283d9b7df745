/*
 * dlk_inet.h - network transfers: downloads and web-service requests on the
 * module's loop, a blocking multipart upload, and mail.
 */
#ifndef DLK_INET_H
#define DLK_INET_H

#include <stdint.h>

#include "dlk_export.h"
#include "dlk_log.h"

DLK_BEGIN_DECLS

/* ---- Transfer engine ---------------------------------------------------- */

/* Starts the transfer engine on the bus runtime's loop. */
DLK_API int InetInit(void) DLK_NOEXCEPT;
/* Finishes every registered request and releases libcurl's state. */
DLK_API void InetUnInit(void) DLK_NOEXCEPT;

/* ---- Mail --------------------------------------------------------------- */

DLK_END_DECLS

#endif /* DLK_INET_H */
