// Delivery of backup reports by mail.
//
// The account comes from configuration, read once when the backup worker
// starts; none of it has a built-in value, and a report is mailed only while
// the mail-backup flag is on and the account is complete. The password is
// kept only to be handed to the mail sender; it is never logged.
#pragma once

#include <cstdint>
#include <string>

namespace dlk::log {

struct MailSettings {
    std::string server;      // "Global.Log.LogToEMail.Server"
    std::int16_t port = 25;  // "Global.Log.LogToEMail.Port" (default 25)
    std::string user;        // "Global.Log.LogToEMail.User"
    std::string password;    // "Global.Log.LogToEMail.Password"
    std::string recipient;   // "Global.Log.LogToEMail.EMail"
    std::string from;        // "Global.Log.LogToEMail.From" (default: the user)

    bool complete() const {
        return !server.empty() && !user.empty() && !password.empty() && !recipient.empty();
    }
};

MailSettings readMailSettings();

// Sends one report to the recipient with the archive attached; the mail
// sender's result (its failures are logged there).
int mailReport(const MailSettings& settings, const std::string& subject, const std::string& body,
               const std::string& archive);

}  // namespace dlk::log
