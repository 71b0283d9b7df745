/*
 * Turns log records into syslog messages and sends them over UDP. Facility text and level bits are
 * first mapped to numbers, which formatSyslog joins with the record's own fields into one string.
 * The formatting functions keep no state, while a sender owns a single socket that its constructor
 * resolves, opens and connects. Bad arguments and failed set-up are reported by exceptions, a
 * failed send by its return value.
 */
#include "tools/dlkctl/syslog_forward.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "tools/dlkctl/cli.h"
#include "tools/dlkctl/log_levels.h"
#include "tools/dlkctl/module_names.h"

namespace dlk::tools {

namespace {

// clang-format off
const char* const kFacilities[] = {
    "kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron",
    "authpriv", "ftp", "ntp", "security", "console", "solaris-cron",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7",
};
// clang-format on

const char* singleLevelName(std::uint32_t level) {
    for (const LevelRow& l : kLevels) {
        // Compares the whole value rather than testing bits, so a combination without a row of its
        // own ends in nullptr, which formatSyslog prints as "-".
        if (level == l.bit) return l.name;
    }
    return nullptr;
}

}  // namespace

int syslogSeverity(std::uint32_t level) {
    // Most severe first.
    struct Rule {
        std::uint32_t bits;
        int severity;
    };
    // clang-format off
    const Rule rules[] = {
        {0x001, 2}, {0x002, 3}, {0x004, 4}, {0x200, 5}, {0x010 | 0x100, 6}, {0x008 | 0x020 | 0x040 | 0x080, 7},
    };
    // clang-format on
    for (const Rule& r : rules) {
        // The first row sharing a bit wins, so the table's order matters: 0x00A stops at 0x002 and
        // gives 3, although 0x008 alone gives 7.
        if ((level & r.bits) != 0) return r.severity;
    }
    return 5;
}

int parseFacility(std::string_view text) {
    for (int i = 0; i < static_cast<int>(std::size(kFacilities)); ++i) {
        // The index is the facility code itself, so entries must keep their places: "local0" is
        // entry 16.
        if (text == kFacilities[i]) return i;
    }
    // Only text starting with a digit reaches parseU32, so an unknown name gets the full list
    // below, as does a number such as 24.
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
        std::uint32_t v = parseU32(text, "facility");
        if (v <= 23) return static_cast<int>(v);
    }
    throw UsageError("facility '" + std::string(text) +
                     "' is not one of kern, user, mail, daemon, auth, syslog, lpr, news, uucp, "
                     "cron, authpriv, ftp, local0..local7 or 0..23");
}

std::string formatSyslog(const LogDatagram& d, int facility, std::string_view hostname,
                         std::string_view appName) {
    char head[160];
    std::time_t t = static_cast<std::time_t>(d.seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[48];
    // A count of 1000000 or more would overflow the six-digit fraction, so the stamp then carries
    // whole seconds only.
    if (d.micros < 1000000) {
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, d.micros);
    } else {
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    const char* msgId = singleLevelName(d.level);
    // For local0 (16) and level 0x002 (severity 3) this gives 16 * 8 + 3, so "<131>1 ".
    std::snprintf(head, sizeof head, "<%d>1 %s ", facility * 8 + syslogSeverity(d.level), stamp);
    std::string out = head;
    // An empty field would shift those after it, hence the "-".
    out += hostname.empty() ? std::string_view("-") : hostname;
    out += ' ';
    out += appName.empty() ? std::string_view("-") : appName;
    out += ' ' + std::to_string(d.pid) + ' ' + (msgId != nullptr ? msgId : "-") + " -";
    std::string_view text = d.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Text that was empty or only line ends adds nothing, not even the separating space.
    if (!text.empty()) {
        out += ' ';
        out += text;
    }
    return out;
}

SyslogSender::SyslogSender(const std::string& target) : target_(target) {
    std::string host, port;
    if (!target.empty() && target[0] == '[') {
        // For "[::1]:514" the match is at 4, giving host "::1" and port "514".
        std::size_t close = target.find("]:");
        if (close == std::string::npos) {
            throw UsageError("--syslog '" + target + "' is not [ADDRESS]:PORT");
        }
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        // The last colon separates the port; one at position 0 would leave no host.
        std::size_t colon = target.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            throw UsageError("--syslog '" + target + "' is not HOST:PORT (e.g. 127.0.0.1:514)");
        }
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    std::uint32_t p = parseU32(port, "syslog port");
    if (p == 0 || p > 0xFFFF) throw UsageError("syslog port " + port + " is not 1..65535");
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        throw Failure("cannot resolve the syslog collector '" + host + "': " + gai_strerror(rc));
    }
    fd_ = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Saved at once, because close() and freeaddrinfo() may change errno before the message is
    // built.
    int err = errno;
    if (fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
        err = errno;
        // The destructor does not run when a constructor throws, so the descriptor must be closed
        // here.
        close(fd_);
        fd_ = -1;
    }
    freeaddrinfo(res);
    if (fd_ < 0) {
        throw Failure("cannot send to the syslog collector " + target + ": " + std::strerror(err));
    }
}

SyslogSender::~SyslogSender() {
    if (fd_ >= 0) close(fd_);
}

int SyslogSender::send(const std::string& message) {
    if (::send(fd_, message.data(), message.size(), 0) < 0) return errno;
    return 0;
}

}  // namespace dlk::tools
