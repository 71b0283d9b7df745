// Forwarding log records to a syslog collector: each record becomes one
// RFC 5424 message in one UDP datagram (RFC 5426), so rsyslog, syslog-ng
// or any collector that speaks syslog takes a device's logs.
//
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID - MSG
//
//  - PRI: facility * 8 + the severity of the record's level (syslogSeverity);
//  - TIMESTAMP: the record's own time of queueing from the datagram, UTC,
//    with microseconds ("2026-12-21T05:12:13.123456Z");
//  - HOSTNAME: the address the datagram came from (the device);
//  - APP-NAME: the module's short name, from the port; PROCID: its pid;
//  - MSGID: the level's name ("Error"), "-" for a level that is not one
//    single known level; no structured data;
//  - MSG: the record's text without its final newline, unchanged otherwise
//    (no BOM: the text is what the module logged, in whatever bytes).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/dlkctl/log_datagram.h"

namespace dlk::tools {

// The syslog severity (0 emergency .. 7 debug) of a library log level: the
// most severe of its bits decides. Fatal 2 (critical), Error 3, Warn 4,
// Unknown 5 (notice), Info and Step 6, Debug, Test, Call and Devp 7; a
// level without a known bit 5.
int syslogSeverity(std::uint32_t level);

// A facility name (kern, user, mail, daemon, auth, syslog, lpr, news, uucp,
// cron, authpriv, ftp, local0 .. local7) or number 0..23. Throws UsageError.
int parseFacility(std::string_view text);

// The whole syslog message for one record.
std::string formatSyslog(const LogDatagram& d, int facility, std::string_view hostname,
                         std::string_view appName);

// A connected UDP socket to HOST:PORT (an IPv6 address in brackets:
// [::1]:514). Throws UsageError for a malformed target and Failure when it
// cannot be resolved or the socket cannot be made.
class SyslogSender {
public:
    explicit SyslogSender(const std::string& target);
    ~SyslogSender();
    SyslogSender(const SyslogSender&) = delete;
    SyslogSender& operator=(const SyslogSender&) = delete;

    // 0, or the errno of a failed send (a collector that is not there shows
    // as ECONNREFUSED on a later send).
    int send(const std::string& message);
    const std::string& target() const { return target_; }

private:
    int fd_ = -1;
    std::string target_;
};

}  // namespace dlk::tools
