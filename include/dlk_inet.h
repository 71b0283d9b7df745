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

/*
 * Asynchronous transfers (downloads to a file, web-service requests kept in
 * memory) run through one libcurl multi handle driven by the module's loop.
 *
 * Contract:
 *  - InetHttpDlFileAsync, InetHttpWebServicePostAsync and InetCancelDownload
 *    belong on the loop thread (code the loop runs); every callback runs
 *    there too.
 *  - A request id is a 36-character lower-case UUID text owned by the
 *    engine. It stays valid until the request's completion callback has
 *    returned; keep a copy to use it longer. Ids are compared by content.
 *  - Every accepted request (non-NULL id) receives exactly one completion
 *    call; a refused one (NULL) receives none.
 *  - Status: 0 success, which needs a 2xx reply (redirects are not followed:
 *    a 3xx is a failure); otherwise negative, as a rule the negated libcurl
 *    code: -22 an HTTP status outside 2xx, -63 a web-service reply over its
 *    limit, -28 every time-out, stop by the download scan, cancellation and
 *    shut-down.
 *  - Only http:// and https:// URLs are accepted (scheme compared without
 *    case); any other, or none, is refused at the call.
 *  - Texts handed to callbacks are valid only during the call.
 */

/* The engine's record of one transfer; module code never sees its fields. */
typedef struct InetRequest InetRequest;

/* Completion of a download or web-service request:
 * (reply or NULL, byte count, URL, path, request id, status, context).
 * reply: a web-service reply, NUL-terminated just behind its last byte
 * (NULL when no byte came, and always NULL for downloads). byte count: bytes
 * written to the file or held in the reply. path: the download's destination
 * ("" for web-service requests). */
typedef void (*InetCompleteCb)(const char* pData, unsigned int size, const char* pUrl,
                               const char* pPath, const char* pReqId, int status, void* pUserData);

/* Download progress: (URL, request id, percentage, context); the percentage
 * is 0 while the server has not announced a size. */
typedef void (*InetProgressCb)(const char* pUrl, const char* pReqId, uint8_t percent,
                               void* pUserData);

/* Starts the transfer engine on the bus runtime's loop (libuv's default loop
 * when there is no bus runtime). 0, or libcurl's global initialisation code. */
DLK_API int InetInit(void) DLK_NOEXCEPT;
/* Finishes every registered request (one completion call each, -28 for those
 * still transferring, their destinations left as they were; the downloads'
 * file work is done when it returns, after at most 2 s for a file thread
 * stuck on its destination, which is then left behind with one log line)
 * and releases libcurl's state. Called from a progress
 * callback (or a completion call made inside one), it does so as soon as that
 * callback has returned to the engine; new requests are refused at once. */
DLK_API void InetUnInit(void) DLK_NOEXCEPT;

/* Downloads pUrl into pPath (NULL: "./" + the URL's last path component).
 * The destination is replaced only by a complete download with status 0:
 * the bytes go to "<path>.<request id>.part" beside it (written under
 * "/tmp/dl" first and copied there when "/tmp/" has 100 MiB free and the
 * destination lies elsewhere), which is synced and renamed onto it. With any
 * other status (a cancel included) the destination is left byte for byte as
 * it was, a missing one stays missing, and the partial files are removed
 * before the completion call.
 *
 * What atomic replacement needs: room for the whole new file beside the old
 * one (both exist until the rename), in the destination's own directory and
 * file system, which must be writable. A destination whose directory is
 * missing or not writable (a read-only mount included) is refused at the
 * call (NULL); a download that runs out of room beside it (ENOSPC), or
 * whose part file cannot be renamed, ends with -23 and leaves the
 * destination as it was.
 *
 * The replaced file keeps what it was: its mode, and its owner and group
 * where the process may set them; a new file gets 0666 & ~umask (the part
 * file is 0600 until it is complete). A symlink is followed and stays (the
 * file it names is replaced); a destination with more than one hard link is
 * rewritten in place from the complete part file, so every name sees the
 * new bytes. A destination that is not a regular file (a device, a FIFO) is
 * written directly and never blocks the loop: a FIFO without reader, or
 * whose reader leaves, gives -23.
 *
 * Pieces of a process that died (part files, temporaries) are removed when
 * the engine starts and when a download to the same destination begins.
 *
 * Returns the request id, or NULL when refused (URL or callback missing, a
 * URL that is not http or https, a path longer than 255 characters, a
 * destination directory that is missing or not writable, a file that cannot
 * be opened, the engine not running). */
DLK_API const char* InetHttpDlFileAsync(const char* pUrl, const char* pPath,
                                        InetCompleteCb pOnCompleteCb, InetProgressCb pOnProgressCb,
                                        void* pUserData) DLK_NOEXCEPT;

/* Cancels an asynchronous request: its completion callback is called at once
 * with -28 and the bytes received so far; the transfer ends shortly after
 * without a second call and a download's destination is left as it was.
 * A download whose success is already decided (being renamed into place)
 * is not changed. Always 0, whatever the id. */
DLK_API int InetCancelDownload(const char* pReqId) DLK_NOEXCEPT;

/* Posts pPath as the form part "file" followed by the text fields of pParams
 * (in chain order) as multipart/form-data, blocking the caller. May be called
 * from any thread after InetInit. 0 the server answered with a 2xx status;
 * -22 it answered with another status; -1 URL or file missing or empty, or a
 * URL that is not http or https; -20 no transfer handle; -34 the transfer
 * failed (60 s without a byte moving included). */
DLK_API int InetHttpUploadFileSync(const char* pUrl, const char* pPath,
                                   HttpPostParam* pParams) DLK_NOEXCEPT;

/* Sends pBody (NULL or empty: a GET) to a web service; the whole reply
 * reaches pOnCompleteCb, also with -22 for a status outside 2xx (the body is
 * the service's error). 10 s to connect, then no byte for 60 s: -28. A reply
 * larger than the setting Global.Inet.WebServiceMaxBytes (default 4 MiB):
 * -63. Returns the request id, or NULL when the URL or the callback is
 * missing, the URL is not http or https, or the engine refused the
 * transfer. */
DLK_API const char* InetHttpWebServicePostAsync(const char* pUrl, const char* pBody,
                                                InetCompleteCb pOnCompleteCb,
                                                void* pUserData) DLK_NOEXCEPT;

/* ---- Mail --------------------------------------------------------------- */

/* The SMTP account a mail is sent with. User, password and server are
 * required and not empty. iPort is widened with its sign to unsigned int, so
 * only ports up to 32767 pass unchanged; 465 means implicit TLS, any other
 * port upgrades with STARTTLS. The password travels only over TLS: a server
 * that offers none fails the send with -33 before the login, unless the
 * setting Global.Inet.SmtpAllowPlainAuth (default false) allows plain login
 * (for a relay on the device's own network). */
typedef struct {
    char* pUserName;
    char* pPassword;
    char* pServer;
    int16_t iPort;
} SmtpConfig;

/* Sends one HTML mail and blocks until the server took or refused it, or
 * stopped answering: whatever stage a server stalls at, the call returns
 * within 60 s.
 * pTo, pCc and pAttach are NULL-terminated arrays (or NULL); at least one of
 * pTo and pCc must be given. A NULL subject or body is sent as empty.
 * Attachments are sent in list order under their base names.
 * Results: 0 sent; -1 an input is missing or empty; -20 the message cannot
 * be built (an address holding '<', '>' or a control character, an
 * attachment path holding a control character, an unreadable attachment);
 * -33 the send failed (no connection, refused login, no TLS for the
 * password, a server that stopped answering; the log line carries the
 * transport's error text). The password is never logged. May be called from
 * any thread. */
DLK_API int InetSmtpSendEmail(const char* pFrom, const char** pTo, const char** pCc,
                              const char* pSubject, const char* pBody, const char** pAttach,
                              const SmtpConfig* pConfig) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_INET_H */
