// One protocol message as dlkctl shows it, whoever saw it: `listen` gets it
// from the library's message callback, `monitor` decodes it from the raw
// D-Bus traffic. Both print it through formatMessage, so the two commands
// look the same.
#pragma once

#include <dbus/dbus.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/dlkctl/cli.h"
#include "tools/dlkctl/module_names.h"

namespace dlk::tools {

struct MessageView {
    std::string time;                // local clock text of reception
    bool broadcast = false;          // signal "Notify" (true) or method call "API" (false)
    std::uint32_t src = 0;           // sender ModuleId as claimed by the first argument
    std::uint32_t mask = 0;          // destination mask
    std::uint32_t cmd = 0;           // command number
    std::uint32_t size = 0;          // declared length (unicast) or text length (broadcast)
    std::string text;                // the text
    std::string destination;         // unicast: destination bus name as addressed
    std::string senderUnique;        // D-Bus sender (monitor only)
    std::vector<std::string> drops;  // why a receiving module would drop it (monitor only)
};

// The bus names' owners, by ModuleId: "" when no process owns the name.
using OwnerTable = std::array<std::string, kModuleCount>;

// Decodes a protocol message (interface quorvia.dlk.Tornvale, member "API"
// or "Notify"). Returns nullopt for anything else. A protocol message whose
// arguments do not match is returned with `malformed` set to the reason.
struct Decoded {
    MessageView view;
    std::string malformed;
};
std::optional<Decoded> decodeProtocolMessage(DBusMessage* msg);

// Fills view.drops with what a receiver applies: over-long texts, the
// sender check against the owners, the destination mask, messages a module
// sends to itself, command 0, and a work-day table not from the controller.
void classifyDrops(MessageView& view, const OwnerTable& owners);

// The text form (one header line, the text below it, JSON pretty-printed)
// or, with common.json, one JSON object on one line.
std::string formatMessage(const MessageView& view, const Common& common);

// Text with control characters escaped, cut after `limit` bytes with a note
// of how much was left out: bus texts must never drive the terminal.
std::string printableText(const std::string& text, std::size_t limit);

// The text pretty-printed when it is a JSON object or array, else nullopt.
std::optional<std::string> prettyJson(const std::string& text);

// cJSON_Print's output with two-space indentation instead of tabs.
std::string indentJson(const char* printed);

}  // namespace dlk::tools
