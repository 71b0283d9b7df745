// dlk.hpp - the C++ interface of dlk: header-only, C++17, on top of the C
// functions of <dlk.h> (it adds nothing to libdlk.so).
//
//   dlk::Module m{MODULE_PLAYER};
//   m.onCommand(0x1001, [&](const dlk::Message& msg) {
//       dlk::log::info("ring from {}: {}", msg.source, msg.text);
//       m.reply(msg, 0x1002, "ringing");
//   });
//   if (auto ec = m.start()) { dlk::log::error("cannot join: {}", ec.message()); return 1; }
//   dlk::Alarm tick = m.addAlarm(dlk::AlarmSchedule::every(std::chrono::seconds(5)),
//                                [] { dlk::log::info("tick"); });
//   m.run();  // never returns
//
// Contract:
//  - One Module per process, started once, for the rest of the process (the
//    library's bus runtime is process-wide and has no leaving): keep it
//    alive while the process runs; see the class comment.
//    Everything here belongs on the module's loop thread, after start():
//    handlers, alarm and request callbacks run there, and handles are made,
//    cancelled and destroyed there. The log functions may be called from any
//    thread.
//  - Handlers are any callables (lambdas with captures, std::function, ...).
//    Texts reach them as std::string_view, valid only during the call.
//  - Failures come back as std::error_code, one category per family (bus,
//    logging, transfers, mail, alarms): the same negative number means
//    different things in each. Compare with the family's enum, e.g.
//    ec == dlk::BusError::NameTaken. The overloads without an error_code&
//    throw std::system_error instead.
//  - No exception ever crosses into the library: an exception a handler
//    throws is caught at the boundary and logged as an error line.
//  - Alarm and Request handles cancel what they own when they are destroyed.
//    Alarms may be added, cancelled and re-assigned inside any alarm
//    callback, the alarm's own included (a handle re-assigned from its own
//    callback is the usual case). A cancel inside an alarm callback takes
//    effect at once - the callback is never called again - and the removal
//    from the library follows once the callback has returned.
#ifndef DLK_HPP
#define DLK_HPP

#include <dbus/dbus.h>
#include <uv.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dlk.h"

namespace dlk {

// A module's number (MODULE_* of <dlk_bus.h>, its row of <dlk_modules.h>).
using ModuleId = ::ModuleId;

// ---------------------------------------------------------------------------
// Errors: the library's negative codes, one category per family.

enum class BusError {
    BadArgument = -1,  // a NULL argument, or a unicast text over DBUS_MSG_MAX_PAD_SIZE
    NoSessionBus = -3,
    NameTaken = -5,  // the bus name is owned by another process
    // Header only: start-up returned -5 while nobody owns the name, so the
    // bus's policy refused it to this process (AccessDenied; the library's
    // log line says so too).
    NameRefused = -105,
    WatchRefused = -6,
    TimeoutRefused = -7,
    MatchRefused = -8,
    FilterRefused = -9,
    NotBuilt = -10,     // unknown destination, no object path, or text not UTF-8
    NotAccepted = -11,  // the connection did not take it (or no connection yet)
    BroadcastTooLong = -12,
    NotRunning = DLK_BUS_NOT_RUNNING,  // unicast to a module nobody runs: nothing was sent
    NotOwnConnection = DLK_BUS_NOT_OWN_CONNECTION,  // a connection not the module's own
    NoMemory = -20,
};
enum class LogError { Refused = -1, NoMemory = -20, NoArchive = -29, UploadFailed = -34 };
enum class TransferError {
    Refused = -1,  // the engine refused the request (URL, path, callback, engine)
    CouldNotResolve = -6,
    CouldNotConnect = -7,
    PartialFile = -18,
    NoMemory = -20,
    HttpError = -22,
    WriteError = -23,
    TimedOut = -28,  // every time-out, stop by the download scan, and cancellation
    UploadFailed = -34,
    TlsConnect = -35,
    PeerCertificate = -60,
};
enum class MailError { MissingInput = -1, NotBuilt = -20, SendFailed = -33 };
enum class AlarmError { BadArgument = -1, UnknownId = -2, NoMemory = -20 };

namespace detail {

class Category : public std::error_category {
public:
    using Describe = const char* (*)(int);
    constexpr Category(const char* name, Describe describe) noexcept
        : name_(name), describe_(describe) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int code) const override {
        const char* text = describe_(code);
        if (text != nullptr) return text;
        return std::string(name_) + " error " + std::to_string(code);
    }

private:
    const char* name_;
    Describe describe_;
};

inline const char* describeBus(int code) {
    switch (code) {
        case -1:
            return "bad argument or text too long";
        case -3:
            return "no session bus";
        case -5:
            return "the bus name is owned by another process";
        case -105:
            return "the bus's policy does not let this process own the bus name (AccessDenied)";
        case -6:
            return "the bus refused the watch functions";
        case -7:
            return "the bus refused the timeout functions";
        case -8:
            return "the bus refused the match rule";
        case -9:
            return "the bus refused the message filter";
        case -10:
            return "message not built (destination, object path or text)";
        case -11:
            return "not accepted by the connection";
        case -12:
            return "broadcast text too long";
        case DLK_BUS_NOT_RUNNING:
            return "the destination module is not running";
        case DLK_BUS_NOT_OWN_CONNECTION:
            return "the connection is not the module's own";
        case -20:
            return "no memory";
        default:
            return nullptr;
    }
}
inline const char* describeLog(int code) {
    switch (code) {
        case -1:
            return "missing input";
        case -20:
            return "no memory";
        case -29:
            return "no log archive to upload";
        case -34:
            return "the upload failed";
        default:
            return nullptr;
    }
}
inline const char* describeTransfer(int code) {
    switch (code) {
        case -1:
            return "request refused";
        case -6:
            return "could not resolve the host";
        case -7:
            return "could not connect";
        case -18:
            return "the transfer ended early";
        case -20:
            return "no memory";
        case -22:
            return "the server answered with an HTTP error";
        case -23:
            return "the destination could not be written";
        case -28:
            return "timed out or cancelled";
        case -34:
            return "the upload failed";
        case -35:
            return "TLS connection failed";
        case -60:
            return "the server's certificate is not trusted";
        default:
            return nullptr;
    }
}
inline const char* describeMail(int code) {
    switch (code) {
        case -1:
            return "an input is missing or empty";
        case -20:
            return "the message cannot be built";
        case -33:
            return "the send failed";
        default:
            return nullptr;
    }
}
inline const char* describeAlarm(int code) {
    switch (code) {
        case -1:
            return "bad argument or a time that cannot be scheduled";
        case -2:
            return "unknown alarm";
        case -20:
            return "no memory";
        default:
            return nullptr;
    }
}

}  // namespace detail

inline const std::error_category& bus_category() noexcept {
    static const detail::Category c("dlk.bus", detail::describeBus);
    return c;
}
inline const std::error_category& log_category() noexcept {
    static const detail::Category c("dlk.log", detail::describeLog);
    return c;
}
inline const std::error_category& transfer_category() noexcept {
    static const detail::Category c("dlk.transfer", detail::describeTransfer);
    return c;
}
inline const std::error_category& mail_category() noexcept {
    static const detail::Category c("dlk.mail", detail::describeMail);
    return c;
}
inline const std::error_category& alarm_category() noexcept {
    static const detail::Category c("dlk.alarm", detail::describeAlarm);
    return c;
}

inline std::error_code make_error_code(BusError e) noexcept {
    return {static_cast<int>(e), bus_category()};
}
inline std::error_code make_error_code(LogError e) noexcept {
    return {static_cast<int>(e), log_category()};
}
inline std::error_code make_error_code(TransferError e) noexcept {
    return {static_cast<int>(e), transfer_category()};
}
inline std::error_code make_error_code(MailError e) noexcept {
    return {static_cast<int>(e), mail_category()};
}
inline std::error_code make_error_code(AlarmError e) noexcept {
    return {static_cast<int>(e), alarm_category()};
}

// A result code of the C functions as an error_code of its family: empty
// for 0 (and for the positive results some calls give on success).
inline std::error_code busResult(int code) noexcept {
    return code < 0 ? std::error_code(code, bus_category()) : std::error_code();
}
inline std::error_code logResult(int code) noexcept {
    return code < 0 ? std::error_code(code, log_category()) : std::error_code();
}
inline std::error_code transferResult(int code) noexcept {
    return code < 0 ? std::error_code(code, transfer_category()) : std::error_code();
}
inline std::error_code mailResult(int code) noexcept {
    return code < 0 ? std::error_code(code, mail_category()) : std::error_code();
}
inline std::error_code alarmResult(int code) noexcept {
    return code < 0 ? std::error_code(code, alarm_category()) : std::error_code();
}

}  // namespace dlk

namespace std {
template <>
struct is_error_code_enum<dlk::BusError> : true_type {};
template <>
struct is_error_code_enum<dlk::LogError> : true_type {};
template <>
struct is_error_code_enum<dlk::TransferError> : true_type {};
template <>
struct is_error_code_enum<dlk::MailError> : true_type {};
template <>
struct is_error_code_enum<dlk::AlarmError> : true_type {};
}  // namespace std

namespace dlk {

// ---------------------------------------------------------------------------
// Logging: "{}" fields take the arguments in order (numbers, texts, and
// anything else an std::ostream prints); "{{" and "}}" are literal braces. A
// line end is added. Gated by the module's level mask like DLK_LOG.
//
// A field may carry a format after a colon: [[fill]align][#][0][width][.precision][type]
//   align      < left, > right, ^ centred (fill: any one ASCII character but
//              a brace, a space when omitted); numbers default to the right,
//              everything else to the left
//   #          0x, 0X, 0 or 0b before an integer in x, X, o or b
//   0          pads a number with zeros after its sign and prefix (ignored
//              when an alignment is given)
//   width      the least number of characters (UTF-8 characters for texts)
//   .precision digits for f and e, significant digits for a number without a
//              type, the most characters of a text
//   type       integers: d x X o b; floating point: f e g; texts: s
// Integers print as a sign and a magnitude ({:x} of -255 is -ff); signed
// and unsigned char are integers, char is a character. Width and precision
// go up to 1024. A field the formatter cannot apply - an unknown option, a
// positional or named field, a type that does not fit its argument - is
// shown as "{?...}" with its text and takes no argument, so that the fields
// after it still get their own: "cmd {:q} n={}" with (0x1234) gives
// "cmd {?:q} n=4660". A field without an argument left stays as written;
// arguments without a field are left out.

namespace log {

namespace detail {

struct FieldSpec {
    char fill = ' ';
    char align = 0;  // '<', '>', '^', or 0 for the argument's default
    bool alternate = false;
    bool zeros = false;
    int width = 0;
    int precision = -1;
    char type = 0;
};

inline constexpr int kMaxFieldSize = 1024;

inline bool parseCount(std::string_view s, std::size_t& i, int& n) noexcept {
    const std::size_t first = i;
    n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        n = n * 10 + (s[i++] - '0');
        if (n > kMaxFieldSize) return false;
    }
    return i > first;
}

// field: the text between the braces, "" or ":" followed by the format.
inline bool parseField(std::string_view field, FieldSpec& sp) noexcept {
    if (field.empty()) return true;
    if (field[0] != ':') return false;
    const std::string_view s = field.substr(1);
    auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^'; };
    std::size_t i = 0;
    if (s.size() >= 2 && isAlign(s[1]) && static_cast<unsigned char>(s[0]) < 0x80) {
        sp.fill = s[0];
        sp.align = s[1];
        i = 2;
    } else if (!s.empty() && isAlign(s[0])) {
        sp.align = s[0];
        i = 1;
    }
    if (i < s.size() && s[i] == '#') sp.alternate = true, ++i;
    if (i < s.size() && s[i] == '0') sp.zeros = true, ++i;
    if (i < s.size() && s[i] >= '1' && s[i] <= '9' && !parseCount(s, i, sp.width)) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!parseCount(s, i, sp.precision)) return false;
    }
    if (i < s.size()) {
        const char t = s[i++];
        if (std::string_view("dxXobfegs").find(t) == std::string_view::npos) return false;
        sp.type = t;
    }
    return i == s.size();
}

// The characters of a text as a reader counts them: UTF-8 continuation
// bytes are not characters of their own.
inline std::size_t textWidth(std::string_view s) noexcept {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Appends head (sign and prefix) and body, padded to the field's width.
inline void pad(std::string& out, std::string_view head, std::string_view body, const FieldSpec& sp,
                char defaultAlign, bool zerosAllowed) {
    const std::size_t len = head.size() + textWidth(body);
    const std::size_t width = static_cast<std::size_t>(sp.width);
    const std::size_t gap = width > len ? width - len : 0;
    if (sp.zeros && sp.align == 0 && zerosAllowed) {
        out.append(head).append(gap, '0').append(body);
        return;
    }
    const char align = sp.align != 0 ? sp.align : defaultAlign;
    const std::size_t before = align == '>' ? gap : align == '^' ? gap / 2 : 0;
    out.append(before, sp.fill).append(head).append(body).append(gap - before, sp.fill);
}

template <typename T>
bool putInteger(std::string& out, T v, const FieldSpec& sp) {
    if (sp.precision >= 0) return false;
    unsigned base = 10;
    const char* prefix = "";
    switch (sp.type) {
        case 0:
        case 'd':
            if (sp.alternate) return false;
            break;
        case 'x':
            base = 16, prefix = "0x";
            break;
        case 'X':
            base = 16, prefix = "0X";
            break;
        case 'o':
            base = 8, prefix = "0";
            break;
        case 'b':
            base = 2, prefix = "0b";
            break;
        default:
            return false;
    }
    using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, unsigned, T>>;
    bool negative = false;
    U magnitude = static_cast<U>(v);
    if constexpr (std::is_signed_v<T>) {
        negative = v < 0;
        if (negative) magnitude = static_cast<U>(U(0) - magnitude);
    }
    const char* digits = sp.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[sizeof(U) * 8];
    std::size_t n = sizeof(buf);
    do {
        buf[--n] = digits[magnitude % base];
        magnitude = static_cast<U>(magnitude / base);
    } while (magnitude != 0);
    std::string head = negative ? "-" : "";
    // 0 in octal with # is "0", not "00".
    if (sp.alternate && !(base == 8 && buf[n] == '0')) head += prefix;
    pad(out, head, std::string_view(buf + n, sizeof(buf) - n), sp, '>', true);
    return true;
}

template <typename T>
bool putFloat(std::string& out, T v, const FieldSpec& sp) {
    if (sp.alternate || (sp.type != 0 && sp.type != 'f' && sp.type != 'e' && sp.type != 'g')) {
        return false;
    }
    std::ostringstream s;
    s.imbue(std::locale::classic());
    if (sp.type == 'f') s << std::fixed;
    if (sp.type == 'e') s << std::scientific;
    if (sp.precision >= 0) s.precision(sp.precision);
    s << v;
    std::string text = s.str();
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view body = std::string_view(text).substr(negative ? 1 : 0);
    // Infinity and NaN are padded with the fill, never with zeros.
    pad(out, negative ? "-" : "", body, sp, '>', std::isfinite(v));
    return true;
}

inline bool putText(std::string& out, std::string_view text, const FieldSpec& sp) {
    if (sp.alternate || sp.zeros || (sp.type != 0 && sp.type != 's')) return false;
    if (sp.precision >= 0) {
        std::size_t chars = 0, cut = 0;
        for (; cut < text.size(); ++cut) {
            if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
            if (chars++ == static_cast<std::size_t>(sp.precision)) break;
        }
        text = text.substr(0, cut);
    }
    pad(out, "", text, sp, '<', false);
    return true;
}

template <typename T, typename = void>
struct Streamable : std::false_type {};
template <typename T>
struct Streamable<T,
                  std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

template <typename T>
bool putValue(std::string& out, const T& v, const FieldSpec& sp) {
    if constexpr (std::is_same_v<T, char>) {
        if (sp.type != 0 && sp.type != 's') return putInteger(out, static_cast<int>(v), sp);
        return putText(out, std::string_view(&v, 1), sp);
    } else if constexpr (std::is_integral_v<T>) {
        return putInteger(out, v, sp);
    } else if constexpr (std::is_floating_point_v<T>) {
        return putFloat(out, v, sp);
    } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
        return putText(out, v != nullptr ? std::string_view(v) : std::string_view("(null)"), sp);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return putText(out, std::string_view(v), sp);
    } else if constexpr (std::is_enum_v<T> && !Streamable<T>::value) {
        return putInteger(out, static_cast<std::underlying_type_t<T>>(v), sp);
    } else {
        if constexpr (std::is_enum_v<T>) {
            // An enum with its own operator<< prints by it, and as its number
            // in an integer type.
            if (sp.type != 0 && std::string_view("dxXob").find(sp.type) != std::string_view::npos) {
                return putInteger(out, static_cast<std::underlying_type_t<T>>(v), sp);
            }
        }
        if (sp.type != 0 || sp.precision >= 0 || sp.alternate || sp.zeros) return false;
        std::ostringstream s;
        s << v;
        pad(out, "", s.str(), sp, '<', false);
        return true;
    }
}

// One argument, its type erased: the formatting loop is compiled once, not
// once per list of argument types.
struct FieldArg {
    const void* value;
    bool (*put)(std::string&, const void*, const FieldSpec&);
};

template <typename T>
bool putErased(std::string& out, const void* value, const FieldSpec& sp) {
    return putValue(out, *static_cast<const T*>(value), sp);
}

inline void formatFields(std::string& out, std::string_view fmt, const FieldArg* args,
                         std::size_t count) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if ((c == '{' || c == '}') && i + 1 < fmt.size() && fmt[i + 1] == c) {
            out += c;
            ++i;
            continue;
        }
        if (c != '{') {
            out += c;
            continue;
        }
        // The field ends at its matching brace ("{:{}}" is one field).
        std::size_t end = i + 1;
        for (int depth = 1; end < fmt.size(); ++end) {
            if (fmt[end] == '{') ++depth;
            if (fmt[end] == '}' && --depth == 0) break;
        }
        if (end >= fmt.size()) {  // never closed: literal text
            out.append(fmt.substr(i));
            return;
        }
        const std::string_view field = fmt.substr(i + 1, end - i - 1);
        FieldSpec sp;
        bool shown = parseField(field, sp);
        if (shown && next < count) {
            const std::size_t mark = out.size();
            shown = args[next].put(out, args[next].value, sp);
            if (shown) {
                ++next;
            } else {
                out.resize(mark);
            }
        } else if (shown) {
            out.append(fmt.substr(i, end - i + 1));
        }
        if (!shown) out.append("{?").append(field).append("}");
        i = end;
    }
}

}  // namespace detail

// The formatted text, without the line end.
template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(Args));
    if constexpr (sizeof...(Args) == 0) {
        detail::formatFields(out, fmt, nullptr, 0);
    } else {
        const detail::FieldArg list[] = {
            {static_cast<const void*>(&args), &detail::putErased<Args>}...};
        detail::formatFields(out, fmt, list, sizeof...(Args));
    }
    return out;
}

// Never throws: a line that cannot be formatted (no memory, an argument's
// operator<< throws) is dropped, as the library drops a record it cannot queue.
template <typename... Args>
void write(LogLevel level, std::string_view fmt, const Args&... args) noexcept {
    try {
        const std::string line = format(fmt, args...);
        DLK_LOG(level, "%.*s\n", static_cast<int>(line.size()), line.data());
    } catch (...) {
    }
}

template <typename... Args>
void fatal(std::string_view fmt, const Args&... args) noexcept {
    write(LOG_Fatal, fmt, args...);
}
template <typename... Args>
void error(std::string_view fmt, const Args&... args) noexcept {
    write(LOG_Error, fmt, args...);
}
template <typename... Args>
void warn(std::string_view fmt, const Args&... args) noexcept {
    write(LOG_Warn, fmt, args...);
}
template <typename... Args>
void info(std::string_view fmt, const Args&... args) noexcept {
    write(LOG_Info, fmt, args...);
}
template <typename... Args>
void debug(std::string_view fmt, const Args&... args) noexcept {
    write(LOG_Debug, fmt, args...);
}

// Adds (enable) or removes levels from the mask.
inline void enable(int levels, bool on = true) noexcept { DLK_EnableLogLevel(levels, on ? 1 : 0); }

}  // namespace log

namespace detail {

// Runs f, logging instead of letting an exception out: the boundary of every
// callback the library calls.
template <typename F>
void guarded(const char* what, F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        DLK_LOG(LOG_Error, "dlk.hpp: %s threw: %s\n", what, e.what());
    } catch (...) {
        DLK_LOG(LOG_Error, "dlk.hpp: %s threw a non-standard exception\n", what);
    }
}

inline void throwIf(const std::error_code& ec, const char* what) {
    if (ec) throw std::system_error(ec, what);
}

// Texts go to the C functions NUL-terminated; a text holding a NUL byte
// would be cut there, so it is refused instead.
inline bool toCString(std::string_view text, std::string& out) {
    if (text.find('\0') != std::string_view::npos) return false;
    out.assign(text.data(), text.size());
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Messages

// A received message; text is valid only during the handler's call.
struct Message {
    ModuleId source = 0;     // the sender's module id
    std::uint32_t mask = 0;  // the destination mask (0xFFFFFFFF for a broadcast)
    std::uint32_t command = 0;
    std::string_view text;
    bool broadcast = false;
};

// ---------------------------------------------------------------------------
// Alarms

// When an alarm fires: the fields of AlarmTimerAdd (broken-down local time,
// -1 for "the current value"). Build one with the named constructors.
struct AlarmSchedule {
    int year = -1;   // years since 1900
    int month = -1;  // 0-11
    int day = -1;    // 1-31
    int hour = -1;
    int minute = -1;
    int second = -1;
    std::uint32_t weekDays = 0;  // bit n: weekday n (0 Sunday); REPEAT_MODE_WEEKDAY only
    RepeatMode repeat = REPEAT_MODE_NONE;
    int priority = 0;  // within one second the higher value fires first

    // Every interval from now on (REPEAT_MODE_EVERY_TIME); at least 1 s.
    static AlarmSchedule every(std::chrono::seconds interval) {
        AlarmSchedule s;
        const long long total = static_cast<long long>(interval.count());
        s.repeat = REPEAT_MODE_EVERY_TIME;
        s.hour = static_cast<int>(total / 3600);
        s.minute = static_cast<int>((total / 60) % 60);
        s.second = static_cast<int>(total % 60);
        return s;
    }
    // Every day at hour:minute:second.
    static AlarmSchedule daily(int hour, int minute, int second = 0) {
        return at(REPEAT_MODE_EVERY_DAY, hour, minute, second);
    }
    // On the weekdays of mask (bit 0 Sunday ... bit 6 Saturday).
    static AlarmSchedule weekdays(std::uint32_t mask, int hour, int minute, int second = 0) {
        AlarmSchedule s = at(REPEAT_MODE_WEEKDAY, hour, minute, second);
        s.weekDays = mask;
        return s;
    }
    // On work days / days off of the controller's work-day table.
    static AlarmSchedule workdays(int hour, int minute, int second = 0) {
        return at(REPEAT_MODE_WORKDAY, hour, minute, second);
    }
    // Once, at a local date and time (year since 1900, month 0-11).
    static AlarmSchedule once(int year, int month, int day, int hour, int minute, int second) {
        AlarmSchedule s = at(REPEAT_MODE_NONE, hour, minute, second);
        s.year = year;
        s.month = month;
        s.day = day;
        return s;
    }
    // Any mode, with every field as given.
    static AlarmSchedule at(RepeatMode mode, int hour, int minute, int second) {
        AlarmSchedule s;
        s.repeat = mode;
        s.hour = hour;
        s.minute = minute;
        s.second = second;
        return s;
    }
    AlarmSchedule& withPriority(int p) {
        priority = p;
        return *this;
    }
};

// What an alarm callback may take (or it takes nothing).
struct AlarmEvent {
    std::uint32_t id = 0;
    std::int64_t time = 0;  // the tick's current time, seconds since the epoch
};

namespace detail {

// One alarm's callback as the library sees it (its pUserData). The library
// calls it until AlarmTimerRemove returns, so a slot lives until then.
struct AlarmSlot {
    std::function<void(const AlarmEvent&)> fn;
    std::uint32_t id = 0;
    std::uint64_t generation = 0;
    bool cancelled = false;
};

// The process's alarm bookkeeping, on the loop thread.
//  - generation counts restarts (Alarms::restart, AlarmTimerCleanup): ids
//    start from 1 again while the old alarms stay in the table, so an id of
//    an older generation may name a newer alarm. A handle of an older
//    generation therefore never removes by id: its slot is silenced and
//    kept (the old alarm keeps firing into a callback that does nothing).
//  - The library runs alarm callbacks without its table locked, so adding
//    and removing alarms inside a callback is safe. A slot cancelled inside
//    an alarm callback is silenced at once; its removal and its memory
//    follow when the outermost alarm callback returns (the slot's own
//    function may be the one running).
struct AlarmRegistry {
    uv_loop_t* loop = nullptr;
    std::uint64_t generation = 1;
    int callbackDepth = 0;
    std::vector<AlarmSlot*> pendingRemoval;
    std::vector<std::unique_ptr<AlarmSlot>> silenced;

    // Never destroyed: the library may call an alarm while the process
    // exits.
    static AlarmRegistry& get() {
        static AlarmRegistry* r = new AlarmRegistry;
        return *r;
    }

    static void onAlarm(std::uint32_t timerId, std::int64_t fireTime, void* pUserData) noexcept {
        auto* slot = static_cast<AlarmSlot*>(pUserData);
        if (slot == nullptr || slot->cancelled) return;
        AlarmRegistry& r = get();
        ++r.callbackDepth;
        guarded("an alarm callback", [&] { slot->fn(AlarmEvent{timerId, fireTime}); });
        if (--r.callbackDepth == 0) {
            std::vector<AlarmSlot*> due;
            due.swap(r.pendingRemoval);
            for (AlarmSlot* cancelled : due) r.release(cancelled);
        }
    }

    // Removes slot's alarm and frees it, or silences it for good when its id
    // may name another alarm by now.
    void release(AlarmSlot* slot) noexcept {
        slot->cancelled = true;
        if (slot->generation != generation) {
            try {
                silenced.emplace_back(slot);
            } catch (...) {
                // Kept without an owner: the library may still call it.
            }
            return;
        }
        AlarmTimerRemove(slot->id);
        delete slot;
    }

    void cancel(AlarmSlot* slot) noexcept {
        slot->cancelled = true;
        if (callbackDepth > 0) {
            try {
                pendingRemoval.push_back(slot);
                return;
            } catch (...) {
            }
            // No room to note it: keep the silenced slot.
            try {
                silenced.emplace_back(slot);
            } catch (...) {
            }
            return;
        }
        release(slot);
    }
};

}  // namespace detail

// An alarm that is removed when the handle is destroyed (or cancel()ed).
// Movable, not copyable; an empty handle (default, moved from, failed add)
// owns nothing.
class Alarm {
public:
    Alarm() = default;
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    Alarm(Alarm&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Alarm& operator=(Alarm&& other) noexcept {
        if (this != &other) {
            cancel();
            slot_ = std::exchange(other.slot_, nullptr);
        }
        return *this;
    }
    ~Alarm() { cancel(); }

    // The library's timer id (0 for an empty handle).
    std::uint32_t id() const noexcept { return slot_ != nullptr ? slot_->id : 0; }
    explicit operator bool() const noexcept { return slot_ != nullptr; }

    // The callback is never called again once this returns.
    void cancel() noexcept {
        if (slot_ == nullptr) return;
        detail::AlarmRegistry::get().cancel(std::exchange(slot_, nullptr));
    }

private:
    friend class Alarms;
    explicit Alarm(detail::AlarmSlot* slot) noexcept : slot_(slot) {}
    detail::AlarmSlot* slot_ = nullptr;
};

// The alarm service of the process (AlarmTimerInit on the loop it is given).
class Alarms {
public:
    // Starts the 200 ms tick on loop; a second call with the same loop does
    // nothing.
    static std::error_code start(uv_loop_t* loop) noexcept {
        detail::AlarmRegistry& r = detail::AlarmRegistry::get();
        if (r.loop == loop && loop != nullptr) return {};
        const int rc = AlarmTimerInit(loop);
        if (rc != 0) return std::error_code(-rc, std::generic_category());
        r.loop = loop;
        return {};
    }

    // The library's AlarmTimerCleanup: ids count from 1 again, the alarms
    // stay. Handles made before keep silencing their callbacks but never
    // remove by id (which may name a new alarm by then). Call this, not
    // AlarmTimerCleanup directly.
    static void restart() noexcept {
        AlarmTimerCleanup();
        ++detail::AlarmRegistry::get().generation;
    }

    // f takes (const AlarmEvent&) or nothing.
    template <typename F>
    static Alarm add(const AlarmSchedule& schedule, F&& f, std::error_code& ec) {
        ec.clear();
        detail::AlarmRegistry& r = detail::AlarmRegistry::get();
        if (r.loop == nullptr) {
            ec = start(GetDBusDefaultLoop());
            if (ec) return Alarm();
        }
        auto slot = std::make_unique<detail::AlarmSlot>();
        if constexpr (std::is_invocable_v<F&, const AlarmEvent&>) {
            slot->fn = std::forward<F>(f);
        } else {
            static_assert(std::is_invocable_v<F&>,
                          "an alarm callback takes (const dlk::AlarmEvent&) or nothing");
            slot->fn = [g = std::forward<F>(f)](const AlarmEvent&) mutable { g(); };
        }
        slot->generation = r.generation;
        int err = 0;
        const int id =
            AlarmTimerAdd(schedule.year, schedule.month, schedule.day, schedule.hour,
                          schedule.minute, schedule.second, schedule.weekDays, schedule.repeat,
                          &detail::AlarmRegistry::onAlarm, schedule.priority, slot.get(), &err);
        if (id < 0) {
            ec = alarmResult(err != 0 ? err : id);
            return Alarm();
        }
        slot->id = static_cast<std::uint32_t>(id);
        return Alarm(slot.release());
    }
    template <typename F>
    static Alarm add(const AlarmSchedule& schedule, F&& f) {
        std::error_code ec;
        Alarm a = add(schedule, std::forward<F>(f), ec);
        detail::throwIf(ec, "dlk::Alarms::add");
        return a;
    }
};

// ---------------------------------------------------------------------------
// Transfers (downloads and web-service requests)

// The end of a transfer; the views are valid only during the call.
struct TransferResult {
    std::error_code error;    // empty on success; TransferError::TimedOut when cancelled
    std::string_view data;    // a web-service reply (empty for downloads)
    std::uint64_t bytes = 0;  // bytes written to the file or held in the reply
    std::string_view url;
    std::string_view path;  // a download's destination ("" for web services)
    std::string_view id;    // the request id
};

namespace detail {

// A request as the handle and the library share it. The library's context
// pointer is a token into a table, not a pointer: the engine may still make
// a progress call after the completion call, which then finds nothing.
struct RequestState {
    std::function<void(const TransferResult&)> done;
    std::function<void(unsigned)> progress;
    std::string id;
    bool finished = false;
    bool detached = false;  // the handle is gone: no more user callbacks
};

struct RequestTable {
    std::uintptr_t next = 1;
    std::unordered_map<std::uintptr_t, std::shared_ptr<RequestState>> live;

    // Never destroyed: the engine's shut-down may complete requests while
    // the process exits.
    static RequestTable& get() {
        static RequestTable* t = new RequestTable;
        return *t;
    }
    std::shared_ptr<RequestState> find(void* token) const {
        auto it = live.find(reinterpret_cast<std::uintptr_t>(token));
        return it != live.end() ? it->second : nullptr;
    }

    static void onComplete(const char* pData, unsigned int size, const char* pUrl,
                           const char* pPath, const char* pReqId, int status,
                           void* pUserData) noexcept {
        RequestTable& t = get();
        std::shared_ptr<RequestState> state = t.find(pUserData);
        if (state == nullptr) return;
        t.live.erase(reinterpret_cast<std::uintptr_t>(pUserData));
        state->finished = true;
        if (state->detached || !state->done) return;
        guarded("a transfer completion callback", [&] {
            TransferResult r;
            r.error = transferResult(status);
            if (pData != nullptr) r.data = std::string_view(pData, size);
            r.bytes = size;
            r.url = pUrl != nullptr ? pUrl : "";
            r.path = pPath != nullptr ? pPath : "";
            r.id = pReqId != nullptr ? pReqId : "";
            state->done(r);
        });
    }

    static void onProgress(const char*, const char*, std::uint8_t percent,
                           void* pUserData) noexcept {
        std::shared_ptr<RequestState> state = get().find(pUserData);
        if (state == nullptr || state->finished || state->detached || !state->progress) return;
        guarded("a download progress callback", [&] { state->progress(percent); });
    }
};

}  // namespace detail

// A download or web-service request that is cancelled when the handle is
// destroyed; then no callback of it runs any more. cancel() keeps the
// callbacks: the completion runs at once with TransferError::TimedOut.
class Request {
public:
    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Request(Request&& other) noexcept = default;
    Request& operator=(Request&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Request() { detach(); }

    // The request id ("" for an empty handle); kept after completion.
    std::string_view id() const noexcept {
        return state_ != nullptr ? std::string_view(state_->id) : std::string_view();
    }
    bool finished() const noexcept { return state_ == nullptr || state_->finished; }
    explicit operator bool() const noexcept { return state_ != nullptr; }

    void cancel() noexcept {
        if (state_ != nullptr && !state_->finished) InetCancelDownload(state_->id.c_str());
    }

private:
    friend class Transfers;
    explicit Request(std::shared_ptr<detail::RequestState> s) noexcept : state_(std::move(s)) {}
    void detach() noexcept {
        if (state_ == nullptr) return;
        std::shared_ptr<detail::RequestState> s = std::move(state_);
        s->detached = true;
        if (!s->finished) InetCancelDownload(s->id.c_str());
    }
    std::shared_ptr<detail::RequestState> state_;
};

// The transfer engine of the module's loop (started by Module::start).
class Transfers {
public:
    // Downloads url into path ("" for "./" + the URL's last component).
    // done takes (const TransferResult&); progress (may be omitted) takes
    // the percentage (unsigned), 0 while the size is unknown.
    template <typename Done, typename Progress = std::nullptr_t>
    static Request download(std::string_view url, std::string_view path, Done&& done,
                            Progress&& progress, std::error_code& ec) {
        auto state = std::make_shared<detail::RequestState>();
        state->done = std::forward<Done>(done);
        if constexpr (!std::is_same_v<std::decay_t<Progress>, std::nullptr_t>) {
            state->progress = std::forward<Progress>(progress);
        }
        std::string u, p;
        if (url.empty() || !detail::toCString(url, u) || !detail::toCString(path, p)) {
            ec = TransferError::Refused;
            return Request();
        }
        return start(std::move(state), ec, [&](void* token) {
            return InetHttpDlFileAsync(u.c_str(), p.empty() ? nullptr : p.c_str(),
                                       &detail::RequestTable::onComplete,
                                       &detail::RequestTable::onProgress, token);
        });
    }
    template <typename Done, typename Progress = std::nullptr_t>
    static Request download(std::string_view url, std::string_view path, Done&& done,
                            Progress&& progress = nullptr) {
        std::error_code ec;
        Request r =
            download(url, path, std::forward<Done>(done), std::forward<Progress>(progress), ec);
        detail::throwIf(ec, "dlk::Transfers::download");
        return r;
    }

    // Sends body to a web service (empty: a GET); the reply reaches done.
    template <typename Done>
    static Request post(std::string_view url, std::string_view body, Done&& done,
                        std::error_code& ec) {
        auto state = std::make_shared<detail::RequestState>();
        state->done = std::forward<Done>(done);
        std::string u, b;
        if (url.empty() || !detail::toCString(url, u) || !detail::toCString(body, b)) {
            ec = TransferError::Refused;
            return Request();
        }
        return start(std::move(state), ec, [&](void* token) {
            return InetHttpWebServicePostAsync(u.c_str(), b.empty() ? nullptr : b.c_str(),
                                               &detail::RequestTable::onComplete, token);
        });
    }
    template <typename Done>
    static Request post(std::string_view url, std::string_view body, Done&& done) {
        std::error_code ec;
        Request r = post(url, body, std::forward<Done>(done), ec);
        detail::throwIf(ec, "dlk::Transfers::post");
        return r;
    }

private:
    template <typename StartFn>
    static Request start(std::shared_ptr<detail::RequestState> state, std::error_code& ec,
                         StartFn&& startFn) {
        ec.clear();
        detail::RequestTable& t = detail::RequestTable::get();
        const std::uintptr_t token = t.next++;
        t.live.emplace(token, state);
        const char* id = startFn(reinterpret_cast<void*>(token));
        if (id == nullptr) {
            t.live.erase(token);
            ec = TransferError::Refused;
            return Request();
        }
        // A completion made inside the call (none is, today) already
        // removed the entry; the id is still worth keeping.
        state->id = id;
        return Request(std::move(state));
    }
};

// ---------------------------------------------------------------------------
// Mail (blocking; any thread)

struct MailAccount {
    std::string user;
    std::string password;
    std::string server;
    // 465 implicit TLS, others STARTTLS. The C structure holds a signed
    // 16-bit port: one beyond 32767 is refused with MailError::MissingInput.
    std::uint16_t port = 465;
};

struct Mail {
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::string htmlBody;
    std::vector<std::string> attachments;  // file paths, sent under their base names
};

// Sends one HTML mail, blocking (InetSmtpSendEmail); any thread.
inline std::error_code sendMail(const Mail& mail, const MailAccount& account) {
    auto list = [](const std::vector<std::string>& v) {
        std::vector<const char*> out;
        for (const std::string& s : v) out.push_back(s.c_str());
        out.push_back(nullptr);
        return out;
    };
    if (account.port > 32767) return MailError::MissingInput;
    std::vector<const char*> to = list(mail.to), cc = list(mail.cc),
                             attach = list(mail.attachments);
    std::string user = account.user, password = account.password, server = account.server;
    SmtpConfig cfg{};
    cfg.pUserName = user.data();
    cfg.pPassword = password.data();
    cfg.pServer = server.data();
    cfg.iPort = static_cast<std::int16_t>(account.port);
    return mailResult(InetSmtpSendEmail(mail.from.c_str(), mail.to.empty() ? nullptr : to.data(),
                                        mail.cc.empty() ? nullptr : cc.data(), mail.subject.c_str(),
                                        mail.htmlBody.c_str(),
                                        mail.attachments.empty() ? nullptr : attach.data(), &cfg));
}

// ---------------------------------------------------------------------------
// The module

class Module;

namespace detail {

// Whether a process owns busName now, asked on a private connection of its
// own (true when the bus cannot be asked). Start-up's -5 covers a name held
// by another process and one the bus's policy refuses; nobody owning the
// name after a -5 means the latter.
inline bool busNameHasOwner(const char* busName) noexcept {
    struct Error {
        DBusError e;
        Error() { dbus_error_init(&e); }
        ~Error() { dbus_error_free(&e); }
    } err;
    struct Closer {
        void operator()(DBusConnection* c) const {
            dbus_connection_close(c);
            dbus_connection_unref(c);
        }
    };
    std::unique_ptr<DBusConnection, Closer> conn(dbus_bus_get_private(DBUS_BUS_SESSION, &err.e));
    if (!conn) return true;
    dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
    const dbus_bool_t owned = dbus_bus_name_has_owner(conn.get(), busName, &err.e);
    return owned != 0 || dbus_error_is_set(&err.e);
}

// What a started module leaves for the rest of the process: the bus name
// and the delivery into the process stay, the handlers go with the Module
// object. Messages that arrive without handlers are counted and reported
// in one line a second after the first of them (the timer is the
// process's, on the module's loop, and never keeps that loop running).
struct JoinedModule {
    Module* live = nullptr;           // the Module whose handlers take messages
    const char* shortName = nullptr;  // set once joined, never cleared
    uv_timer_t report{};
    std::uint64_t unhandled = 0;  // since the last report line

    static JoinedModule& get() noexcept {
        static JoinedModule j;
        return j;
    }
    void joined(uv_loop_t* loop, const char* name) noexcept {
        shortName = name;
        if (uv_timer_init(loop, &report) == 0) uv_unref(reinterpret_cast<uv_handle_t*>(&report));
    }
    void countUnhandled() noexcept {
        if (unhandled++ == 0 && uv_timer_start(&report, &JoinedModule::onReport, 1000, 0) != 0) {
            onReport(&report);
        }
    }
    static void onReport(uv_timer_t*) noexcept {
        JoinedModule& j = get();
        if (j.unhandled == 0) return;
        DLK_LOG(LOG_Warn,
                "dlk.hpp: %llu message(s) to %s dropped: its dlk::Module was destroyed, and a "
                "started module stays on the bus for the rest of the process\n",
                static_cast<unsigned long long>(j.unhandled), j.shortName);
        j.unhandled = 0;
    }
};

}  // namespace detail

// One process is one module: start() joins the bus for the rest of the
// process. The library has no way to leave the bus, so a started Module is
// meant to live as long as the process (a local of main() that run() never
// leaves, or static storage). Destroying a started Module removes only its
// handlers: the bus name stays owned by the process, the messages that
// arrive afterwards are dropped and counted in a log line, and no other
// Module can start in this process.
class Module final {
public:
    // The module to join as, by id or by name (short or bus name).
    explicit Module(ModuleId id) noexcept : info_(DlkModuleById(id)) {}
    explicit Module(std::string_view name) {
        std::string n;
        if (detail::toCString(name, n)) info_ = DlkModuleByName(n.c_str());
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Of a started module: its handlers go (also from inside one of them),
    // its bus name does not - see the class comment. Says so in one line.
    ~Module() {
        Joined& j = Joined::get();
        if (j.live != this) return;
        j.live = nullptr;
        DLK_LOG(LOG_Warn,
                "dlk.hpp: the dlk::Module of %s was destroyed while started: the process keeps "
                "its bus name, and messages to it are dropped and counted from now on\n",
                j.shortName);
    }

    // A handler for one command; f takes (const Message&). Replaces an
    // earlier one of that command. May be set before or after start().
    template <typename F>
    Module& onCommand(std::uint32_t command, F&& f) {
        commands_[command] = std::forward<F>(f);
        return *this;
    }
    // The handler of every message no command handler took.
    template <typename F>
    Module& onMessage(F&& f) {
        fallback_ = std::forward<F>(f);
        return *this;
    }

    // Joins the bus on loop (libuv's default loop when omitted), for the
    // rest of the process: logging, the transfer engine and the message
    // delivery start; alarms start with the first one added.
    // BusError::BadArgument for an unknown module;
    // BusError::NameTaken when another process owns the name,
    // BusError::NameRefused when the bus's policy does not let this process
    // own it; std::errc::device_or_resource_busy (and a log line) when this
    // process already joined, by this Module or an earlier one.
    std::error_code start(uv_loop_t* loop = nullptr) noexcept {
        if (info_ == nullptr) return BusError::BadArgument;
        Joined& j = Joined::get();
        if (j.shortName != nullptr || DBusLibuvGetRuntime() != nullptr) {
            DLK_LOG(LOG_Error,
                    "dlk.hpp: %s cannot start: this process already joined the bus%s%s (a started "
                    "module stays for the rest of the process)\n",
                    info_->pShortName, j.shortName != nullptr ? " as " : "",
                    j.shortName != nullptr ? j.shortName : "");
            return std::make_error_code(std::errc::device_or_resource_busy);
        }
        if (loop == nullptr) loop = uv_default_loop();
        j.live = this;
        int err = 0;
        conn_ =
            DBusWithLibuvInit(loop, info_->pBusName, &Module::onBusMessage, nullptr, nullptr, &err);
        if (conn_ == nullptr) {
            j.live = nullptr;
            if (err == -5 && !detail::busNameHasOwner(info_->pBusName)) {
                return BusError::NameRefused;
            }
            return busResult(err != 0 ? err : -1);
        }
        j.joined(loop, info_->pShortName);
        loop_ = loop;
        return {};
    }
    void startOrThrow(uv_loop_t* loop = nullptr) {
        detail::throwIf(start(loop), "dlk::Module::start");
    }

    // Runs the loop; never returns (end the process to stop the module).
    [[noreturn]] void run() noexcept {
        RunUVLoop();
        std::abort();  // reached only without a start-up: RunUVLoop logged it
    }

    ModuleId id() const noexcept { return info_ != nullptr ? info_->modId : DLK_MODULE_COUNT; }
    std::string_view busName() const noexcept {
        return info_ != nullptr ? std::string_view(info_->pBusName) : std::string_view();
    }
    std::string_view shortName() const noexcept {
        return info_ != nullptr ? std::string_view(info_->pShortName) : std::string_view();
    }
    uv_loop_t* loop() const noexcept { return loop_; }
    DBusConnection* connection() const noexcept { return conn_; }

    // Unicast to a module by id; any thread.
    std::error_code send(ModuleId to, std::uint32_t command, std::string_view text) const {
        const DlkModuleNames* dest = DlkModuleById(to);
        if (dest == nullptr) return BusError::NotBuilt;
        std::string t;
        if (!detail::toCString(text, t)) return BusError::NotBuilt;
        return busResult(DBusSendToCommand(conn_, dest->pBusName, command, t.c_str()));
    }
    // To every module of mask (bit n: module n; 0xFFFFFFFF all).
    std::error_code broadcast(std::uint32_t mask, std::uint32_t command,
                              std::string_view text) const {
        std::string t;
        if (!detail::toCString(text, t)) return BusError::NotBuilt;
        return busResult(DBusBoardcastCommand(conn_, mask, command, t.c_str()));
    }
    // To the sender of msg.
    std::error_code reply(const Message& msg, std::uint32_t command, std::string_view text) const {
        return send(msg.source, command, text);
    }

    template <typename F>
    Alarm addAlarm(const AlarmSchedule& schedule, F&& f, std::error_code& ec) {
        if (loop_ != nullptr) {
            ec = Alarms::start(loop_);
            if (ec) return Alarm();
        }
        return Alarms::add(schedule, std::forward<F>(f), ec);
    }
    template <typename F>
    Alarm addAlarm(const AlarmSchedule& schedule, F&& f) {
        std::error_code ec;
        Alarm a = addAlarm(schedule, std::forward<F>(f), ec);
        detail::throwIf(ec, "dlk::Module::addAlarm");
        return a;
    }

    template <typename Done, typename Progress = std::nullptr_t>
    Request download(std::string_view url, std::string_view path, Done&& done, Progress&& progress,
                     std::error_code& ec) {
        return Transfers::download(url, path, std::forward<Done>(done),
                                   std::forward<Progress>(progress), ec);
    }
    template <typename Done, typename Progress = std::nullptr_t>
    Request download(std::string_view url, std::string_view path, Done&& done,
                     Progress&& progress = nullptr) {
        return Transfers::download(url, path, std::forward<Done>(done),
                                   std::forward<Progress>(progress));
    }
    template <typename Done>
    Request post(std::string_view url, std::string_view body, Done&& done, std::error_code& ec) {
        return Transfers::post(url, body, std::forward<Done>(done), ec);
    }
    template <typename Done>
    Request post(std::string_view url, std::string_view body, Done&& done) {
        return Transfers::post(url, body, std::forward<Done>(done));
    }

private:
    using Joined = detail::JoinedModule;

    static int onBusMessage(uv_loop_t*, DBusConnection*, BusMessage* pMsg) noexcept {
        Joined& j = Joined::get();
        if (pMsg == nullptr) return 0;
        Module* self = j.live;
        if (self == nullptr) {
            j.countUnhandled();
            return 0;
        }
        Message m;
        m.source = pMsg->srcModule;
        m.mask = pMsg->dstMask;
        m.command = pMsg->busCmd;
        if (pMsg->pMsg != nullptr) m.text = std::string_view(pMsg->pMsg, pMsg->msgSize);
        m.broadcast = pMsg->isBroadcast != 0;
        detail::guarded("a message handler", [&] {
            auto it = self->commands_.find(m.command);
            if (it != self->commands_.end()) {
                // A copy: the handler may replace itself.
                std::function<void(const Message&)> f = it->second;
                f(m);
            } else if (self->fallback_) {
                std::function<void(const Message&)> f = self->fallback_;
                f(m);
            }
        });
        return 0;
    }

    const DlkModuleNames* info_ = nullptr;
    DBusConnection* conn_ = nullptr;
    uv_loop_t* loop_ = nullptr;
    std::unordered_map<std::uint32_t, std::function<void(const Message&)>> commands_;
    std::function<void(const Message&)> fallback_;
};

}  // namespace dlk

#endif  // DLK_HPP
