/*
 * Turns D-Bus messages of one interface into a MessageView and renders such views as text or JSON.
 * decodeProtocolMessage builds the view from the raw message, classifyDrops adds the reasons a
 * receiver would discard it, and formatMessage prints the result. classifyDrops works on the
 * decoded fields and the table of name owners, so it has to run between the other two for the
 * reasons to appear. Message text shown in text form goes through printableText, after prettyJson
 * has laid it out if it holds a JSON object or array.
 */
#include "tools/dlkctl/bus_message_view.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace dlk::tools {

namespace {

constexpr std::size_t kShownTextLimit = 4096;
constexpr std::size_t kPrettyLimit = 64 * 1024;

// Deleting a cJSON node frees its whole subtree, so only the root is held this way; items added to
// it belong to it.
struct JsonDelete {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;
// Printed JSON comes from cJSON's own allocator and must go back through cJSON_free, not delete.
struct CharFree {
    void operator()(char* p) const { cJSON_free(p); }
};

// The width is a minimum: hex(8, 8) gives "0x00000008", and hex(0x12345, 4) still shows all five
// digits. The longest result is ten characters plus the terminator, which fits the buffer.
std::string hex(std::uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

}  // namespace

// A null result means the message is not part of the protocol. A malformed one still carries form,
// sender, time and, for a call, its destination, but src, mask, cmd and size stay 0 and the text
// stays empty.
std::optional<Decoded> decodeProtocolMessage(DBusMessage* msg) {
    int type = dbus_message_get_type(msg);
    const char* iface = dbus_message_get_interface(msg);
    const char* member = dbus_message_get_member(msg);
    if (iface == nullptr || member == nullptr || std::strcmp(iface, kInterface) != 0) {
        return std::nullopt;
    }
    Decoded d;
    if (type == DBUS_MESSAGE_TYPE_SIGNAL && std::strcmp(member, "Notify") == 0) {
        d.view.broadcast = true;
    } else if (type == DBUS_MESSAGE_TYPE_METHOD_CALL && std::strcmp(member, "API") == 0) {
        d.view.broadcast = false;
        const char* dest = dbus_message_get_destination(msg);
        d.view.destination = dest != nullptr ? dest : "";
    } else {
        return std::nullopt;
    }
    const char* sender = dbus_message_get_sender(msg);
    d.view.senderUnique = sender != nullptr ? sender : "";
    d.view.time = clockNow();

    // A method call carries one more number than a signal: the declared text length ahead of the
    // text.
    const char* expected = d.view.broadcast ? "uuus" : "uuuus";
    const char* signature = dbus_message_get_signature(msg);
    // This check must precede the reads below, because dbus_message_iter_get_basic writes whatever
    // type is there into the variable it is given. It also guarantees that every argument exists,
    // so the iterator calls need no checks of their own.
    if (signature == nullptr || std::strcmp(signature, expected) != 0) {
        d.malformed = "arguments '" + std::string(signature != nullptr ? signature : "") +
                      "', expected '" + expected + "'";
        return d;
    }
    dbus_uint32_t a = 0, b = 0, c = 0, len = 0;
    const char* text = nullptr;
    DBusMessageIter it;
    dbus_message_iter_init(msg, &it);
    dbus_message_iter_get_basic(&it, &a);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &b);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &c);
    dbus_message_iter_next(&it);
    if (!d.view.broadcast) {
        dbus_message_iter_get_basic(&it, &len);
        dbus_message_iter_next(&it);
    }
    dbus_message_iter_get_basic(&it, &text);
    d.view.src = a;
    d.view.mask = b;
    d.view.cmd = c;
    // The pointer refers to memory inside the message, so the text is copied to outlive it.
    d.view.text = text != nullptr ? text : "";
    // For a call this is the sender's claim and can differ from the real text length, which is why
    // classifyDrops tests both.
    d.view.size = d.view.broadcast ? static_cast<std::uint32_t>(d.view.text.size()) : len;
    return d;
}

// Collects every reason that applies instead of stopping at the first; only the branches within
// one else-if chain exclude each other. Old reasons are cleared first, so a view can be classified
// again.
void classifyDrops(MessageView& v, const OwnerTable& owners) {
    auto& drops = v.drops;
    drops.clear();
    if (v.size > kMaxText || v.text.size() > kMaxText) drops.push_back("over-long");
    // The range test comes first because src is taken from the message and indexes both owners and
    // kModules in the next branches.
    if (v.src >= kModuleCount) {
        drops.push_back(std::string("failed sender check: no module ") + std::to_string(v.src));
    } else if (owners[v.src].empty()) {
        drops.push_back("failed sender check: " + std::string(kModules[v.src].busName) +
                        " has no owner");
    } else if (owners[v.src] != v.senderUnique) {
        drops.push_back(std::string("failed sender check: ") + v.senderUnique +
                        " is not the owner (" + owners[v.src] + ") of " + kModules[v.src].busName);
    }
    if (!v.broadcast) {
        const ModuleRow* dest = moduleByBusName(v.destination);
        if (dest == nullptr) {
            drops.push_back("unknown destination");
        } else if (v.mask != (1u << dest->id)) {
            drops.push_back(std::string("wrong mask: ") + dest->shortName + " takes only " +
                            hex(1u << dest->id, 8));
        } else if (dest->id == v.src) {
            drops.push_back("sent to itself");
        }
        if (v.cmd == 0xF101 && v.src != 0)
            drops.push_back("work-day table not from the controller");
    } else {
        // Keeps the bits of existing modules and then removes the sender's own. A broadcast from
        // module 1 with mask 0x2 therefore ends at 0 and reaches nobody. The shift needs
        // kModuleCount to stay below 32.
        std::uint32_t reach = v.mask & ((1u << kModuleCount) - 1);
        if (v.src < kModuleCount) reach &= ~(1u << v.src);
        if (reach == 0) drops.push_back("wrong mask: reaches no module");
    }
    if (v.cmd == 0) drops.push_back("command 0 is never delivered");
}

// The limit counts input bytes, and an escape turns one byte into four, so the result can be
// longer than the limit. Newlines, tabs and bytes from 0x80 up pass unchanged, which keeps UTF-8
// text readable.
std::string printableText(const std::string& text, std::size_t limit) {
    std::size_t n = std::min(text.size(), limit);
    // Most texts need no escape: hand them back in one copy.
    std::size_t clean = 0;
    while (clean < n) {
        auto ch = static_cast<unsigned char>(text[clean]);
        if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7F) break;
        ++clean;
    }
    // Equal only if nothing needs escaping and nothing is cut. With "hello" and limit 3, clean
    // stops at 3, and the result is "hel ... (2 more bytes)".
    if (clean == text.size()) return text;
    std::string out(text, 0, clean);
    out.reserve(n + 16);
    for (std::size_t i = clean; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\n' || ch == '\t' || ch >= 0x20) {
            // 0x7F passes the >= 0x20 test above although it is a control character, so it is
            // singled out here.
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

std::optional<std::string> prettyJson(const std::string& text) {
    if (text.size() > kPrettyLimit) return std::nullopt;
    std::size_t first = text.find_first_not_of(" \t\r\n");
    // Bare scalars such as 42 are valid JSON too, but are left to be shown as they arrived.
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
    // prev holds the character before the current one, which tells the tab after a colon (one
    // space) from an indenting tab (two spaces).
    for (const char* p = printed; *p != '\0'; prev = *p, ++p) {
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

// Unknown modules and commands appear as null, and dropped is present even when empty. Only
// senderUnique and destination can be left out. cJSON escapes line breaks inside strings, so the
// object stays on one line.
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
    cJSON_AddItemToObject(o.get(), "dropped", drops);
    std::unique_ptr<char, CharFree> printed(cJSON_PrintUnformatted(o.get()));
    return printed ? std::string(printed.get()) + "\n" : std::string("{}\n");
}

}  // namespace

std::string formatMessage(const MessageView& v, const Common& common) {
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
            for (char ch : text) {
                // printableText lets newlines through, so they are written as a visible \n here to
                // keep one message on one line.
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
        // Layout makes the JSON longer, hence the larger limit of 4 * 4096 = 16384 bytes. The
        // escaping is still needed, since a JSON string may hold a raw 0x7F.
        if (pretty) body = printableText(body, kShownTextLimit * 4);
        std::string indented = "    ";
        for (char ch : body) {
            indented += ch;
            if (ch == '\n') indented += "    ";
        }
        line += indented + "\n";
    }
    return line;
}

}  // namespace dlk::tools
