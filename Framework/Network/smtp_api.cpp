// The exported mail call: argument hand-off to dlk::net::sendMail.
#include "Framework/Network/smtp.h"
#include "common/c_boundary.h"

extern "C" int InetSmtpSendEmail(const char* pFrom, const char** pTo, const char** pCc,
                                 const char* pSubject, const char* pBody, const char** pAttach,
                                 const SmtpConfig* pConfig) noexcept {
    // The function is noexcept, so an exception leaving it would end the process; the call
    // therefore runs inside guarded, which is given kMailNotBuilt beside it.
    return dlk::guarded(dlk::net::kMailNotBuilt, [&] {
        return dlk::net::sendMail({pFrom, pTo, pCc, pSubject, pBody, pAttach, pConfig});
    });
}
