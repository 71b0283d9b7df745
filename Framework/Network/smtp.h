// Mail sending over SMTP on a blocking libcurl easy transfer.
//
// Contract: runs entirely on the caller's thread, touches no state of the
// library and may be called from any thread at any time. The inputs are
// checked in a fixed order and the first failure is the one reported. The
// password goes only to the transport; it is never logged or copied into
// any text the library keeps.
#pragma once

#include "common/mail_sender.h"
#include "dlk_inet.h"

namespace dlk::net {

namespace testing {
// The bounds of a send (normally 30, 25 and 50 s): the connection up to the
// login, each later reply of the server, and the seconds without a byte of
// the mail text moving.
void setTimeouts(long connectSeconds, long replySeconds, long stallSeconds) noexcept;
}  // namespace testing

}  // namespace dlk::net
