// Polled delivery: messages the filter keeps for a module without a message
// callback wait here, oldest first, until DBusGetMessage takes them.
//
// The filter appends on the loop thread; DBusGetMessage takes the head on
// any thread. Two locks:
//  - the list lock is held only to link and unlink nodes, so the handlers
//    (and the host calls of the built-in commands) never hold up the loop;
//  - the apply lock is held by a fetch from taking its node until its
//    handler returned, so the library's own actions (configuration
//    messages, log control, work-day tables) are applied one at a time and
//    in arrival order even when several threads fetch. A handler must not
//    fetch itself.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/receive.h"
#include "Framework/libuvEngine/wire.h"
#include "common/log_prefix.h"

namespace dlk::bus {
namespace {

struct MsgProcNode {
    std::uint32_t isApi = 0;
    BusMessage msg{};  // msg.pMsg is owned by the node (malloc)
};

std::mutex g_applyLock;  // taken before g_msgProcLock, never inside it
std::mutex g_msgProcLock;
std::list<MsgProcNode> g_pMsgProcList;  // guarded by g_msgProcLock
std::atomic<std::size_t> g_queued{0};

}  // namespace

void queueMessage(const BusMessage& rec, bool isApi) noexcept {
    const std::size_t len = std::strlen(rec.pMsg);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) {
        DLK_LOGE("Receive Message: No Memory\n");
        return;
    }
    std::memcpy(copy, rec.pMsg, len + 1);
    try {
        std::list<MsgProcNode> node(1);
        node.front().isApi = isApi ? 1 : 0;
        node.front().msg = rec;
        node.front().msg.pMsg = copy;
        std::lock_guard lock(g_msgProcLock);
        g_pMsgProcList.splice(g_pMsgProcList.end(), node);
        g_queued.fetch_add(1, std::memory_order_release);
    } catch (const std::bad_alloc&) {
        std::free(copy);
        DLK_LOGE("Receive Message: No Memory\n");
    }
}

BusMessage* getMessage() noexcept {
    if (g_LibuvDBusParam.pOnMsgCb != nullptr) return nullptr;
    if (g_queued.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard inOrder(g_applyLock);
    std::list<MsgProcNode> taken;
    {
        std::lock_guard lock(g_msgProcLock);
        if (g_pMsgProcList.empty()) return nullptr;
        taken.splice(taken.begin(), g_pMsgProcList, g_pMsgProcList.begin());
        g_queued.fetch_sub(1, std::memory_order_release);
    }
    MsgProcNode& node = taken.front();
    MallocPtr<char> text(node.msg.pMsg);
    int result = 0;
    if (node.isApi != 0) {
        result = DBusOnMsgWorkAPICb(&node.msg);
    } else {
        node.msg.isBroadcast = 1;
        result = node.msg.msgSize > kMaxText ? 0 : DBusOnBoardcastMsgWorkCb(&node.msg);
    }
    if (result != 1) return nullptr;
    auto* out = static_cast<BusMessage*>(std::calloc(1, sizeof(BusMessage)));
    if (out == nullptr) return nullptr;
    *out = node.msg;
    out->pMsg = text.release();  // the caller owns the text now
    return out;
}

void msgCleanup(BusMessage* msg) noexcept {
    if (msg == nullptr) return;
    std::free(msg->pMsg);
    std::free(msg);
}

}  // namespace dlk::bus
