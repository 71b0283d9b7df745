// dlkctl logcat: a UDP log collector. Each module sends its datagrams to
// the base port plus its ModuleId, so the port names the module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/interrupt.h"
#include "tools/dlkctl/log_datagram.h"
#include "tools/dlkctl/log_levels.h"
#include "tools/dlkctl/module_names.h"
#include "tools/dlkctl/syslog_forward.h"

namespace dlk::tools {

namespace {

// Sole owner of a socket descriptor. It can be moved into a vector but not copied, and bindRange
// relies on it to release the ports of an abandoned attempt.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    // The source is set to -1, so its destructor leaves the descriptor to the new owner.
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Binds one UDP socket; -1 with errno set on failure.
int bindUdp(const in_addr& addr, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // close may overwrite errno, and bindRange decides by the error of bind whether another
        // try makes sense.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// After binding to port 0 only the kernel knows which port was chosen, so it is asked for here.
std::uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

Failure bindFailure(const in_addr& addr, std::uint32_t port, int err) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return Failure(std::string("cannot listen on ") + text + " UDP port " + std::to_string(port) +
                   ": " + std::strerror(err));
}

// Binds `count` consecutive ports from `base`. With base 0 the kernel picks
// the first port and the rest must be free after it; a few ranges are tried.
std::vector<Fd> bindRange(const in_addr& addr, std::uint32_t base, std::uint32_t count,
                          std::uint16_t& chosenBase) {
    // A fixed base gets a single attempt, since the user named those ports. With base 0 each
    // attempt starts from a new port picked by the kernel.
    for (int attempt = 0; attempt < (base == 0 ? 50 : 1); ++attempt) {
        // Declared inside the loop, so the sockets of a failed attempt are closed before the next
        // one begins.
        std::vector<Fd> fds;
        int first = bindUdp(addr, static_cast<std::uint16_t>(base));
        if (first < 0) {
            // Only a port in use is worth another range; anything else (an
            // address that is not this host's, no permission) would fail
            // the same way again.
            if (base != 0 || errno != EADDRINUSE) throw bindFailure(addr, base, errno);
            continue;
        }
        fds.emplace_back(first);
        std::uint16_t start = boundPort(first);
        // The range must not run past 65535: a start of 65520 with 24 ports would end at 65543, so
        // another start is tried.
        if (std::uint32_t{start} + count - 1 > 0xFFFF) continue;
        bool ok = true;
        for (std::uint32_t i = 1; i < count && ok; ++i) {
            int fd = bindUdp(addr, static_cast<std::uint16_t>(start + i));
            if (fd < 0) {
                // The message names the exact port that failed, not the base. With base 0 a port
                // in use only gives up this range.
                if (base != 0 || errno != EADDRINUSE) throw bindFailure(addr, start + i, errno);
                ok = false;
            } else {
                fds.emplace_back(fd);
            }
        }
        if (ok) {
            chosenBase = start;
            return fds;
        }
    }
    throw Failure("cannot find " + std::to_string(count) + " free consecutive UDP ports");
}

// Removes all trailing CR and LF characters and leaves inner ones alone. It runs before the
// filter, so a --grep pattern ending in "$" matches at the end of the visible text.
std::string stripNewline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// What a record must match to be shown or forwarded.
struct Filter {
    std::uint32_t modules = kAllModules;  // bit per ModuleId
    std::uint32_t levels = kLevelAll;     // the library's gate: (level & mask) != 0
    // Has a value only while it holds a compiled pattern, which is what the destructor goes by.
    // Copying is disabled because two filters would free the same pattern.
    std::optional<regex_t> grep;

    Filter() = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ~Filter() {
        if (grep) regfree(&*grep);
    }
    // Ids from 32 up are refused first, because shifting a 32-bit value that far is undefined.
    bool module(std::uint32_t id) const { return id < 32 && (modules & (1u << id)) != 0; }
    // The regular expression runs last, only for records that pass the module and level tests. It
    // sees the text as received, not the printable form that recordText makes.
    bool matches(std::uint32_t id, const LogDatagram& d, const std::string& text) const {
        return module(id) && levelPasses(d.level, levels) &&
               (!grep || regexec(&*grep, text.c_str(), 0, nullptr, 0) == 0);
    }
};

// Starts from an empty mask instead of the default of all modules and sets one bit per name: ids 0
// and 3 give 0x9. Repeated names do no harm, while a leading, doubled or trailing comma is an
// error.
void parseModules(Filter& f, const std::string& text) {
    f.modules = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // Without a further comma the length is npos, which takes the rest of the text.
        std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (part.empty()) throw UsageError("--module '" + text + "' has an empty name");
        f.modules |= 1u << resolveModule(part).id;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

void compileGrep(Filter& f, const std::string& pattern) {
    f.grep.emplace();
    // REG_NOSUB fits the use in Filter::matches, which asks only whether the text matches and
    // passes no array for positions.
    int rc = regcomp(&*f.grep, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char why[256];
        regerror(rc, &*f.grep, why, sizeof why);
        // The reason is fetched first, as regerror takes the pattern object. The reset then keeps
        // the Filter destructor from freeing a pattern that never compiled.
        f.grep.reset();
        throw UsageError("--grep '" + pattern + "' is not an extended regular expression: " + why);
    }
}

// The items belong to the object, so deleting it frees them all. An id without a table row gives a
// null module name, with moduleId still telling the number.
std::string recordJson(std::uint32_t moduleId, const LogDatagram& d, const std::string& text,
                       const std::string& from) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddItemToObject(
        o.get(), "time",
        cJSON_CreateString(clockText(d.seconds, static_cast<long>(d.micros)).c_str()));
    cJSON_AddItemToObject(o.get(), "seconds", cJSON_CreateNumber(d.seconds));
    cJSON_AddItemToObject(o.get(), "micros", cJSON_CreateNumber(d.micros));
    const ModuleRow* m = moduleById(moduleId);
    cJSON_AddItemToObject(o.get(), "module",
                          m != nullptr ? cJSON_CreateString(m->shortName) : cJSON_CreateNull());
    cJSON_AddItemToObject(o.get(), "moduleId", cJSON_CreateNumber(moduleId));
    cJSON_AddItemToObject(o.get(), "pid", cJSON_CreateNumber(d.pid));
    cJSON_AddItemToObject(o.get(), "seq", cJSON_CreateNumber(d.seq));
    cJSON_AddItemToObject(o.get(), "level", cJSON_CreateNumber(d.level));
    cJSON_AddItemToObject(o.get(), "letter", cJSON_CreateString(levelLetter(d.level)));
    cJSON_AddItemToObject(o.get(), "from", cJSON_CreateString(from.c_str()));
    cJSON_AddItemToObject(o.get(), "text", cJSON_CreateString(text.c_str()));
    char* printed = cJSON_PrintUnformatted(o.get());
    std::string out = printed != nullptr ? printed : "{}";
    cJSON_free(printed);
    return out + "\n";
}

std::string recordText(bool color, std::uint32_t moduleId, const LogDatagram& d,
                       const std::string& text) {
    Palette p{color};
    // With colour off this is an empty string, so the same concatenation below serves both cases.
    const char* c = color ? levelColor(d.level) : "";
    std::string shown = printableText(text, 8192);
    char head[128];
    std::snprintf(head, sizeof head, "%s%s%s  %-16s %7u  ", p.dim(),
                  clockText(d.seconds, static_cast<long>(d.micros)).c_str(), p.reset(),
                  moduleLabel(moduleId).c_str(), d.pid);
    std::string line = head;
    // The reset sequence is added only when the level has a colour of its own to end.
    const char* end = *c != '\0' ? p.reset() : "";
    line += std::string(c) + levelLetter(d.level) + end + "  " + c + shown + end + "\n";
    return line;
}

// Where records go: standard output unless a file or a syslog collector
// was named.
class Sinks {
public:
    // A file and a syslog collector can be used together, and either one turns standard output
    // off. The file is opened for appending, so earlier records stay.
    Sinks(const Common& common, const std::optional<std::string>& output,
          const std::optional<std::string>& syslog, int facility)
        : common_(common), facility_(facility) {
        if (output) {
            file_ = std::fopen(output->c_str(), "ae");
            if (file_ == nullptr) {
                throw Failure("cannot open " + *output + " for appending: " + std::strerror(errno));
            }
            outputName_ = *output;
        }
        if (syslog) syslog_.emplace(*syslog);
    }
    ~Sinks() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Sinks(const Sinks&) = delete;
    Sinks& operator=(const Sinks&) = delete;

    // A sink that fails does not end the collection: the first failure of each kind is reported,
    // and later records are still tried.
    void write(std::uint32_t moduleId, const LogDatagram& d, const std::string& text,
               const std::string& from) {
        bool toStdout = file_ == nullptr && !syslog_;
        if (toStdout || file_ != nullptr) {
            // Colour applies to standard output only, so a file never receives escape sequences
            // from the palette.
            std::string line = common_.json
                                   ? recordJson(moduleId, d, text, from)
                                   : recordText(toStdout && common_.color, moduleId, d, text);
            FILE* f = toStdout ? common_.out : file_;
            // Whole records only, each flushed, so a shipper that follows
            // the file never reads half a line.
            if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fflush(f) != 0) {
                if (!writeFailed_) {
                    std::fprintf(diag(), "dlkctl logcat: warning: cannot write %s: %s\n",
                                 toStdout ? "standard output" : outputName_.c_str(),
                                 std::strerror(errno));
                }
                writeFailed_ = true;
            }
        }
        if (syslog_) {
            const ModuleRow* m = moduleById(moduleId);
            std::string appName = m != nullptr ? m->shortName : "module" + std::to_string(moduleId);
            int err = syslog_->send(formatSyslog(d, facility_, from, appName));
            if (err != 0) {
                // Each failed record is counted but only the first is reported; the total appears
                // in the closing line of runLogcat.
                ++notForwarded_;
                if (notForwarded_ == 1) {
                    std::fprintf(diag(),
                                 "dlkctl logcat: warning: cannot forward to syslog %s: %s\n",
                                 syslog_->target().c_str(), std::strerror(err));
                }
            }
        }
    }
    std::uint64_t notForwarded() const { return notForwarded_; }
    bool forwarding() const { return syslog_.has_value(); }

private:
    // Held by reference, so the options must outlive the sinks.
    const Common& common_;
    int facility_;
    FILE* file_ = nullptr;
    std::string outputName_;
    std::optional<SyslogSender> syslog_;
    bool writeFailed_ = false;
    std::uint64_t notForwarded_ = 0;
};

}  // namespace

// Settles all options first, then opens the sinks, binds the ports and polls until a signal
// arrives or --count records were written. Malformed and filtered datagrams do not count towards
// --count.
int runLogcat(Args& args, const Common& common) {
    std::uint32_t base = 10000;
    std::uint32_t modules = kModuleCount;
    std::uint64_t count = 0;
    if (auto v = args.value("--port", "-p")) base = parseU32(*v, "port");
    if (auto v = args.value("--modules", "-m")) modules = parseU32(*v, "module count");
    if (auto v = args.value("--count", "-c")) count = parseU32(*v, "count");
    std::string bindText = args.value("--bind").value_or("127.0.0.1");
    Filter filter;
    if (auto v = args.value("--module")) parseModules(filter, *v);
    if (auto v = args.value("--level", "-l")) {
        filter.levels = parseLevels(*v, "--level");
        // A record passes when its level shares a bit with the mask, so an empty mask would
        // silently drop everything.
        if (filter.levels == 0) throw UsageError("--level " + *v + " lets no record through");
    }
    if (auto v = args.value("--grep", "-g")) compileGrep(filter, *v);
    std::optional<std::string> output = args.value("--output", "-o");
    std::optional<std::string> syslogTarget = args.value("--syslog");
    std::optional<std::string> facilityText = args.value("--facility");
    int facility = facilityText ? parseFacility(*facilityText) : 1;
    if (!args.positionals("logcat").empty()) throw UsageError("logcat takes no arguments");
    // Checked before the sum below, which then cannot overflow, and before bindRange narrows the
    // port to 16 bits.
    if (base > 0xFFFF) throw UsageError("port " + std::to_string(base) + " is above 65535");
    if (modules < 1 || modules > kModuleCount) {
        throw UsageError("--modules must be between 1 and 24");
    }
    // With 24 modules the highest usable base is 65512, as 65512 + 23 = 65535. Base 0 is exempt
    // because bindRange checks the port that the kernel picks.
    if (base != 0 && base + modules - 1 > 0xFFFF) {
        throw UsageError("ports " + std::to_string(base) + "-" +
                         std::to_string(base + modules - 1) + " go past 65535");
    }
    in_addr addr{};
    if (inet_pton(AF_INET, bindText.c_str(), &addr) != 1) {
        throw UsageError("--bind '" + bindText + "' is not an IPv4 address");
    }
    Sinks sinks(common, output, syslogTarget, facility);

    std::uint16_t chosen = 0;
    std::vector<Fd> socks = bindRange(addr, base, modules, chosen);
    InterruptPipe interrupt;
    std::fprintf(diag(), "dlkctl logcat: listening on %s ports %u-%u (modules 0-%u)%s%s\n",
                 bindText.c_str(), chosen, chosen + modules - 1, modules - 1,
                 sinks.forwarding() ? ", forwarding to syslog " : "",
                 sinks.forwarding() ? syslogTarget->c_str() : "");
    std::fflush(diag());

    std::vector<pollfd> pfds;
    // The order matters: the position in pfds equals the position in socks, which is the module
    // id. The interrupt descriptor goes last, outside the range that the receive loop walks.
    for (const Fd& s : socks) pfds.push_back({s.get(), POLLIN, 0});
    // Makes the endless poll return on a signal, so that the loop condition gets to test fired().
    pfds.push_back({interrupt.fd(), POLLIN, 0});
    SequenceTracker tracker;
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::vector<unsigned char> buf(65536);
    std::uint64_t seen = 0, lost = 0, malformed = 0, filtered = 0;
    Palette warn{common.color};
    while (!interrupt.fired() && (count == 0 || seen < count)) {
        int n = poll(pfds.data(), pfds.size(), -1);
        if (n < 0) {
            // A signal may interrupt poll itself; going back to the loop condition lets an
            // interrupt end the command normally.
            if (errno == EINTR) continue;
            throw Failure(std::string("poll failed: ") + std::strerror(errno));
        }
        // Takes one datagram per ready socket and round, so a busy module cannot hold up the
        // others. What remains queued makes the next poll return at once.
        for (std::size_t i = 0; i < socks.size(); ++i) {
            if ((pfds[i].revents & POLLIN) == 0) continue;
            sockaddr_in peer{};
            socklen_t peerLen = sizeof peer;
            // Linux may report a socket readable and then drop the datagram, for example on a bad
            // checksum. Without MSG_DONTWAIT that would block all the other ports.
            ssize_t got = recvfrom(pfds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLen);
            if (got < 0) continue;
            auto moduleId = static_cast<std::uint32_t>(i);
            auto port = static_cast<std::uint16_t>(chosen + i);
            bool shownModule = filter.module(moduleId);
            std::optional<LogDatagram> d =
                decodeLogDatagram(buf.data(), static_cast<std::size_t>(got));
            if (!d) {
                // Counted even for modules that the filter hides; only the warning depends on the
                // filter.
                ++malformed;
                if (shownModule) {
                    std::fprintf(diag(),
                                 "%sdlkctl logcat: warning: %zd-byte datagram on port %u is "
                                 "shorter than the 18-byte header; ignored%s\n",
                                 warn.yellow(), got, port, warn.reset());
                }
                continue;
            }
            // Losses count whatever the filters show: a lost record is lost.
            std::uint32_t gap = tracker.note(port, d->pid, d->seq);
            if (gap != 0) {
                lost += gap;
                if (shownModule) {
                    // Pushes out the records written so far, so that the warning appears after
                    // them when both streams share a terminal.
                    std::fflush(common.out);
                    std::fprintf(diag(),
                                 "%sdlkctl logcat: warning: %u datagram%s lost from %s pid %u "
                                 "before sequence %u%s\n",
                                 warn.yellow(), gap, gap == 1 ? "" : "s",
                                 moduleLabel(moduleId).c_str(), d->pid, d->seq, warn.reset());
                }
            }
            std::string text = stripNewline(d->text);
            if (!filter.matches(moduleId, *d, text)) {
                ++filtered;
                continue;
            }
            char from[INET_ADDRSTRLEN] = "-";
            inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
            sinks.write(moduleId, *d, text, from);
            ++seen;
            // Leaves the socket loop at once; otherwise --count 1 could print several records when
            // more than one port is ready.
            if (count != 0 && seen >= count) break;
        }
    }
    std::string extra;
    if (filtered != 0) extra += ", " + std::to_string(filtered) + " filtered out";
    if (sinks.notForwarded() != 0) {
        extra += ", " + std::to_string(sinks.notForwarded()) + " not forwarded";
    }
    std::fprintf(diag(), "dlkctl logcat: %llu record%s, %llu lost, %llu malformed%s\n",
                 static_cast<unsigned long long>(seen), seen == 1 ? "" : "s",
                 static_cast<unsigned long long>(lost), static_cast<unsigned long long>(malformed),
                 extra.c_str());
    // A signal is the usual way to end a collection, so it gives the same exit status as reaching
    // --count.
    return kExitOk;
}

}  // namespace dlk::tools
