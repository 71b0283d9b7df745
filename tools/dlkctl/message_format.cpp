// The text and JSON forms of a message, shared by listen and monitor.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/dlkctl/bus_message_view.h"

namespace dlk::tools {

namespace {

// In bytes of message text; reformatted JSON gets four times as much, 16384, as indenting makes it
// longer.
constexpr std::size_t kShownTextLimit = 4096;
// Texts longer than this are not parsed for reformatting.
constexpr std::size_t kPrettyLimit = 64 * 1024;

// Frees a whole tree. Items added to a parent belong to it, so formatJson needs an owner for the
// root alone.
struct JsonDelete {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;
// Strings printed by cJSON come from its own allocator and must go back through cJSON_free, not
// delete.
struct CharFree {
    void operator()(char* p) const { cJSON_free(p); }
};

std::string hex(std::uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

}  // namespace

// Control bytes other than newline and tab become escapes, so an ESC byte shows as \x1b instead of
// reaching the terminal. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable. With limit
// 4096, a text of 5000 bytes ends in " ... (904 more bytes)".
std::string printableText(const std::string& text, std::size_t limit) {
    std::size_t n = std::min(text.size(), limit);
    // Most texts need no escape: hand them back in one copy.
    std::size_t clean = 0;
    while (clean < n) {
        auto ch = static_cast<unsigned char>(text[clean]);
        if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7F) break;
        ++clean;
    }
    // Compared with the full size, not n: a text past the limit that needs no escape still needs
    // the note on what was cut.
    if (clean == text.size()) return text;
    std::string out(text, 0, clean);
    out.reserve(n + 16);
    for (std::size_t i = clean; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\n' || ch == '\t' || ch >= 0x20) {
            // 0x7F passes the >= 0x20 test, so it is caught here.
            if (ch == 0x7F) {
                out += "\\x7f";
            } else {
                out += static_cast<char>(ch);
            }
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        }
    }
    if (text.size() > limit) {
        out += " ... (" + std::to_string(text.size() - limit) + " more bytes)";
    }
    return out;
}

// Returns nullopt when the text is too long, does not start as an object or array, or does not
// parse; formatMessage then shows the text as it came, through printableText. A bare 42 is valid
// JSON but is not reformatted.
std::optional<std::string> prettyJson(const std::string& text) {
    if (text.size() > kPrettyLimit) return std::nullopt;
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) {
        return std::nullopt;
    }
    JsonPtr root(cJSON_Parse(text.c_str()));
    if (!root) return std::nullopt;
    std::unique_ptr<char, CharFree> printed(cJSON_Print(root.get()));
    if (!printed) return std::nullopt;
    return indentJson(printed.get());
}

std::string indentJson(const char* printed) {
    // cJSON indents with tabs and puts a tab after every colon.
    std::string out;
    out.reserve(std::strlen(printed) + 64);
    char prev = '\0';
    for (const char* p = printed; *p != '\0'; prev = *p, ++p) {
        // cJSON writes a tab inside a string as the escape \t, so a raw one is layout: two levels
        // of nesting become four spaces.
        if (*p != '\t') {
            out += *p;
        } else if (prev == ':') {
            out += ' ';
        } else {
            out += "  ";
        }
    }
    return out;
}

namespace {

// Gives one object on one line, as unformatted printing escapes newlines inside strings. A sender
// id with no module row gives a null sender, while senderId keeps the number.
std::string formatJson(const MessageView& v) {
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddItemToObject(o.get(), "time", cJSON_CreateString(v.time.c_str()));
    cJSON_AddItemToObject(o.get(), "form",
                          cJSON_CreateString(v.broadcast ? "broadcast" : "unicast"));
    const ModuleRow* src = moduleById(v.src);
    cJSON_AddItemToObject(o.get(), "sender",
                          src != nullptr ? cJSON_CreateString(src->shortName) : cJSON_CreateNull());
    cJSON_AddItemToObject(o.get(), "senderId", cJSON_CreateNumber(v.src));
    if (!v.senderUnique.empty()) {
        cJSON_AddItemToObject(o.get(), "senderUnique", cJSON_CreateString(v.senderUnique.c_str()));
    }
    if (!v.broadcast) {
        cJSON_AddItemToObject(o.get(), "destination", cJSON_CreateString(v.destination.c_str()));
    }
    cJSON_AddItemToObject(o.get(), "mask", cJSON_CreateNumber(v.mask));
    cJSON_AddItemToObject(o.get(), "cmd", cJSON_CreateNumber(v.cmd));
    const char* name = libraryCommandName(v.cmd);
    cJSON_AddItemToObject(o.get(), "cmdName",
                          name != nullptr ? cJSON_CreateString(name) : cJSON_CreateNull());
    cJSON_AddItemToObject(o.get(), "size", cJSON_CreateNumber(v.size));
    cJSON_AddItemToObject(o.get(), "text", cJSON_CreateString(v.text.c_str()));
    cJSON* drops = cJSON_CreateArray();
    for (const std::string& d : v.drops) cJSON_AddItemToArray(drops, cJSON_CreateString(d.c_str()));
    // From here the array belongs to the object and is freed with it.
    cJSON_AddItemToObject(o.get(), "dropped", drops);
    std::unique_ptr<char, CharFree> printed(cJSON_PrintUnformatted(o.get()));
    return printed ? std::string(printed.get()) + "\n" : std::string("{}\n");
}

}  // namespace

std::string formatMessage(const MessageView& v, const Common& common) {
    // JSON leaves before any colour or cut, so scripts get the whole text.
    if (common.json) return formatJson(v);
    Palette p{common.color};
    std::string line = std::string(p.dim()) + v.time + p.reset() + "  ";
    line += std::string(p.bold()) + moduleLabel(v.src) + p.reset();
    if (v.broadcast) {
        line += " => " + maskNames(v.mask) + "  broadcast";
    } else {
        const ModuleRow* dest = moduleByBusName(v.destination);
        line +=
            " -> " + (dest != nullptr ? moduleLabel(dest->id)
                                      : (v.destination.empty() ? std::string("?") : v.destination));
        line += "  unicast";
    }
    // The widths are minimums: command 0x1 shows as 0x0001, and 0x12345 in full.
    line += "  mask " + hex(v.mask, 8) + "  cmd " + hex(v.cmd, 4);
    if (const char* name = libraryCommandName(v.cmd)) line += " (" + std::string(name) + ")";
    line += "  size " + std::to_string(v.size);
    if (!v.drops.empty()) {
        line += std::string("  ") + p.red() + "DROPPED:";
        for (std::size_t i = 0; i < v.drops.size(); ++i) {
            line += (i == 0 ? " " : "; ") + v.drops[i];
        }
        line += p.reset();
    }
    if (common.compact) {
        if (!v.text.empty()) {
            std::string text = printableText(v.text, kShownTextLimit);
            std::string oneLine;
            // printableText keeps newlines, so they are escaped here to hold the message to one
            // line.
            for (char ch : text) {
                if (ch == '\n') {
                    oneLine += "\\n";
                } else {
                    oneLine += ch;
                }
            }
            line += "  " + oneLine;
        }
        return line + "\n";
    }
    line += "\n";
    if (!v.text.empty()) {
        std::optional<std::string> pretty = prettyJson(v.text);
        std::string body = pretty ? *pretty : printableText(v.text, kShownTextLimit);
        // The reformatted text goes through printableText too, since cJSON leaves a 0x7F byte in a
        // string as it is.
        if (pretty) body = printableText(body, kShownTextLimit * 4);
        std::string indented = "    ";
        // Each newline is followed by four spaces, so the whole body stays indented under the
        // header line.
        for (char ch : body) {
            indented += ch;
            if (ch == '\n') indented += "    ";
        }
        line += indented + "\n";
    }
    return line;
}

}  // namespace dlk::tools
