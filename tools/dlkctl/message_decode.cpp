// Decoding the two protocol forms from raw D-Bus messages (monitor).
#include <cstring>

#include "tools/dlkctl/bus_message_view.h"

namespace dlk::tools {

// Returns nullopt for a message that is not one of the two forms, and a view with malformed set
// when the form fits but the arguments do not; src, mask, cmd and text are then not filled in,
// though sender, time and a unicast's destination are.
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

    const char* expected = d.view.broadcast ? "uuus" : "uuuus";
    const char* signature = dbus_message_get_signature(msg);
    // dbus_message_iter_get_basic stores whatever type is there without checking it, so the
    // variables below fit the values just because the signature matched.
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
    // The unicast form alone has a fourth integer, the length, before the text.
    if (!d.view.broadcast) {
        dbus_message_iter_get_basic(&it, &len);
        dbus_message_iter_next(&it);
    }
    dbus_message_iter_get_basic(&it, &text);
    d.view.src = a;
    d.view.mask = b;
    d.view.cmd = c;
    d.view.text = text != nullptr ? text : "";
    // A broadcast has no length argument, so the text's byte count is used. A unicast keeps the
    // sender's figure, which may differ from the text; classifyDrops tests both.
    d.view.size = d.view.broadcast ? static_cast<std::uint32_t>(d.view.text.size()) : len;
    return d;
}

}  // namespace dlk::tools
