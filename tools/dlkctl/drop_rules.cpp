// What a receiving module does with a message it sees: the addressing
// rules, the size limit and the sender check, applied from the outside.
#include <cstdio>

#include "tools/dlkctl/bus_message_view.h"

namespace dlk::tools {

namespace {

// The width is a minimum number of digits, padded with zeros: 0x10 at width 8 gives 0x00000010.
std::string hex(std::uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

}  // namespace

// Fills v.drops with a reason for each rule the message breaks, so one message can carry several;
// an empty list means none was broken. The list is cleared first, so a view can be classified
// again.
void classifyDrops(MessageView& v, const OwnerTable& owners) {
    auto& drops = v.drops;
    drops.clear();
    if (v.size > kMaxText || v.text.size() > kMaxText) drops.push_back("over-long");
    // The range test comes first because the next two branches index owners and kModules with
    // v.src.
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
        // A unicast mask must hold exactly the destination's bit: for id 4 that is 1 << 4 = 0x10,
        // and 0x30 is reported as wrong.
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
        // Bits past the last module and the sender's own bit do not count: mask 0x10 from module 4
        // leaves 0. The test on v.src keeps the shift in range.
        std::uint32_t reach = v.mask & ((1u << kModuleCount) - 1);
        if (v.src < kModuleCount) reach &= ~(1u << v.src);
        if (reach == 0) drops.push_back("wrong mask: reaches no module");
    }
    if (v.cmd == 0) drops.push_back("command 0 is never delivered");
}

}  // namespace dlk::tools
