// What the log's mail report asks of the transfers: one mail, sent over SMTP
// on the caller's thread (implemented by Framework/Network/smtp.cpp, whose
// header states the contract).
#pragma once

#include "dlk_inet.h"

namespace dlk::net {

// Results of sendMail, as InetSmtpSendEmail returns them.
inline constexpr int kMailSent = 0;
inline constexpr int kMailBadInput = -1;
inline constexpr int kMailNotBuilt = -20;
inline constexpr int kMailSendFailed = -33;

struct MailRequest {
    const char* pFrom = nullptr;
    const char** pTo = nullptr;
    const char** pCc = nullptr;
    const char* pSubject = nullptr;
    const char* pBody = nullptr;
    const char** pAttach = nullptr;
    const SmtpConfig* pConfig = nullptr;
};

int sendMail(const MailRequest& request);

}  // namespace dlk::net
