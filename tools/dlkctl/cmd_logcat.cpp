// dlkctl logcat: a UDP log collector. Each module sends its datagrams to
// the base port plus its ModuleId, so the port names the module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/dlkctl/bus_message_view.h"
#include "tools/dlkctl/commands.h"
#include "tools/dlkctl/interrupt.h"
#include "tools/dlkctl/log_datagram.h"
#include "tools/dlkctl/module_names.h"

namespace dlk::tools {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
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
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Binds `count` consecutive ports from `base`. With base 0 the kernel picks
// the first port and the rest must be free after it; a few ranges are tried.
std::vector<Fd> bindRange(const in_addr& addr, std::uint32_t base, std::uint32_t count,
                          std::uint16_t& chosenBase) {
    for (int attempt = 0; attempt < (base == 0 ? 50 : 1); ++attempt) {
        std::vector<Fd> fds;
        int first = bindUdp(addr, static_cast<std::uint16_t>(base));
        if (first < 0) {
            if (base != 0) {
                throw Failure("cannot listen on UDP port " + std::to_string(base) + ": " +
                              std::strerror(errno));
            }
            continue;
        }
        fds.emplace_back(first);
        std::uint16_t start = boundPort(first);
        if (std::uint32_t{start} + count - 1 > 0xFFFF) continue;
        bool ok = true;
        for (std::uint32_t i = 1; i < count && ok; ++i) {
            int fd = bindUdp(addr, static_cast<std::uint16_t>(start + i));
            if (fd < 0) {
                if (base != 0) {
                    throw Failure("cannot listen on UDP port " + std::to_string(start + i) + ": " +
                                  std::strerror(errno));
                }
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

std::string stripNewline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void printRecord(const Common& common, std::uint32_t moduleId, const LogDatagram& d) {
    if (common.json) {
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
        cJSON_AddItemToObject(o.get(), "text", cJSON_CreateString(stripNewline(d.text).c_str()));
        char* text = cJSON_PrintUnformatted(o.get());
        std::fprintf(common.out, "%s\n", text != nullptr ? text : "{}");
        cJSON_free(text);
    } else {
        Palette p{common.color};
        const char* color = common.color ? levelColor(d.level) : "";
        std::string text = printableText(stripNewline(d.text), 8192);
        std::fprintf(common.out, "%s%s%s  %-16s %7u  %s%s%s  %s%s%s\n", p.dim(),
                     clockText(d.seconds, static_cast<long>(d.micros)).c_str(), p.reset(),
                     moduleLabel(moduleId).c_str(), d.pid, color, levelLetter(d.level),
                     *color != '\0' ? p.reset() : "", color, text.c_str(),
                     *color != '\0' ? p.reset() : "");
    }
    std::fflush(common.out);
}

}  // namespace

int runLogcat(Args& args, const Common& common) {
    std::uint32_t base = 10000;
    std::uint32_t modules = kModuleCount;
    std::uint64_t count = 0;
    if (auto v = args.value("--port", "-p")) base = parseU32(*v, "port");
    if (auto v = args.value("--modules", "-m")) modules = parseU32(*v, "module count");
    if (auto v = args.value("--count", "-c")) count = parseU32(*v, "count");
    std::string bindText = args.value("--bind").value_or("127.0.0.1");
    if (!args.positionals("logcat").empty()) throw UsageError("logcat takes no arguments");
    if (base > 0xFFFF) throw UsageError("port " + std::to_string(base) + " is above 65535");
    if (modules < 1 || modules > kModuleCount) {
        throw UsageError("--modules must be between 1 and 24");
    }
    if (base != 0 && base + modules - 1 > 0xFFFF) {
        throw UsageError("ports " + std::to_string(base) + "-" +
                         std::to_string(base + modules - 1) + " go past 65535");
    }
    in_addr addr{};
    if (inet_pton(AF_INET, bindText.c_str(), &addr) != 1) {
        throw UsageError("--bind '" + bindText + "' is not an IPv4 address");
    }

    std::uint16_t chosen = 0;
    std::vector<Fd> socks = bindRange(addr, base, modules, chosen);
    InterruptPipe interrupt;
    std::fprintf(stderr, "dlkctl logcat: listening on %s ports %u-%u (modules 0-%u)\n",
                 bindText.c_str(), chosen, chosen + modules - 1, modules - 1);
    std::fflush(stderr);

    std::vector<pollfd> pfds;
    for (const Fd& s : socks) pfds.push_back({s.get(), POLLIN, 0});
    pfds.push_back({interrupt.fd(), POLLIN, 0});
    SequenceTracker tracker;
    std::vector<unsigned char> buf(65536);
    std::uint64_t seen = 0, lost = 0, malformed = 0;
    Palette warn{common.color};
    while (!interrupt.fired() && (count == 0 || seen < count)) {
        int n = poll(pfds.data(), pfds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(std::string("poll failed: ") + std::strerror(errno));
        }
        for (std::size_t i = 0; i < socks.size(); ++i) {
            if ((pfds[i].revents & POLLIN) == 0) continue;
            ssize_t got = recv(pfds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got < 0) continue;
            auto moduleId = static_cast<std::uint32_t>(i);
            auto port = static_cast<std::uint16_t>(chosen + i);
            std::optional<LogDatagram> d =
                decodeLogDatagram(buf.data(), static_cast<std::size_t>(got));
            if (!d) {
                ++malformed;
                std::fprintf(stderr,
                             "%sdlkctl logcat: warning: %zd-byte datagram on port %u is shorter "
                             "than the 18-byte header; ignored%s\n",
                             warn.yellow(), got, port, warn.reset());
                continue;
            }
            std::uint32_t gap = tracker.note(port, d->pid, d->seq);
            if (gap != 0) {
                lost += gap;
                std::fflush(common.out);
                std::fprintf(stderr,
                             "%sdlkctl logcat: warning: %u datagram%s lost from %s pid %u before "
                             "sequence %u%s\n",
                             warn.yellow(), gap, gap == 1 ? "" : "s", moduleLabel(moduleId).c_str(),
                             d->pid, d->seq, warn.reset());
            }
            printRecord(common, moduleId, *d);
            ++seen;
            if (count != 0 && seen >= count) break;
        }
    }
    std::fprintf(stderr, "dlkctl logcat: %llu record%s, %llu lost, %llu malformed\n",
                 static_cast<unsigned long long>(seen), seen == 1 ? "" : "s",
                 static_cast<unsigned long long>(lost), static_cast<unsigned long long>(malformed));
    return kExitOk;
}

}  // namespace dlk::tools
