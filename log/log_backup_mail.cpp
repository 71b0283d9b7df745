#include "log/log_backup_mail.h"

#include "common/mail_sender.h"
#include "dlk_host.h"

namespace dlk::log {

namespace {

std::string setting(const char* key) {
    const char* value = CfgGetStringValue(key, nullptr);
    // A missing key becomes an empty string, which complete() counts as unset; std::string must
    // not be built from null.
    return value != nullptr ? value : "";
}

}  // namespace

MailSettings readMailSettings() {
    MailSettings s;
    s.server = setting("Global.Log.LogToEMail.Server");
    // Held as the mail account holds it: a signed 16-bit port.
    s.port = static_cast<std::int16_t>(CfgGetIntValue("Global.Log.LogToEMail.Port", 25));
    s.user = setting("Global.Log.LogToEMail.User");
    s.password = setting("Global.Log.LogToEMail.Password");
    s.recipient = setting("Global.Log.LogToEMail.EMail");
    s.from = setting("Global.Log.LogToEMail.From");
    // Covers a missing and an empty key alike, and needs the user to be read first.
    if (s.from.empty()) s.from = s.user;
    return s;
}

int mailReport(const MailSettings& s, const std::string& subject, const std::string& body,
               const std::string& archive) {
    // The account and the request only borrow these strings' buffers, so none may change before
    // sendMail returns.
    SmtpConfig account{const_cast<char*>(s.user.c_str()), const_cast<char*>(s.password.c_str()),
                       const_cast<char*>(s.server.c_str()), s.port};
    const char* to[] = {s.recipient.c_str(), nullptr};
    const char* attach[] = {archive.c_str(), nullptr};
    net::MailRequest request;
    request.pFrom = s.from.c_str();
    request.pTo = to;
    request.pSubject = subject.c_str();
    request.pBody = body.c_str();
    // Without an archive the list itself is null, not a list holding an empty path.
    request.pAttach = archive.empty() ? nullptr : attach;
    request.pConfig = &account;
    return net::sendMail(request);
}

}  // namespace dlk::log
