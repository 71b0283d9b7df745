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
//
// The list is bounded (Global.Bus.PollQueueLimitBytes, counted as each
// message's text plus kPollMessageOverhead). A module message that does not
// fit is dropped and counted, and one accounting line says how many once
// there is room again (so is a command the library would only discard, not
// counted). The commands the library acts on are queued whatever the
// bound (they keep the module's configuration, log control and calendar
// current), and reading never stops: a backlog pushed back into the daemon
// would hold up those commands and the owner tracking, and its losses there
// would be silent.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/receive.h"
#include "Framework/libuvEngine/wire.h"
#include "common/library_log.h"
#include "dlk_host.h"
#include "log/log_front.h"

namespace dlk::bus {
namespace {

struct MsgProcNode {
    std::uint32_t isApi = 0;
    std::size_t cost = 0;  // what the node counts against the bound
    BusMessage msg{};      // msg.pMsg is owned by the node (malloc)
};

std::mutex g_applyLock;  // taken before g_msgProcLock, never inside it
std::mutex g_msgProcLock;
std::list<MsgProcNode> g_pMsgProcList;  // guarded by g_msgProcLock
std::size_t g_queuedBytes = 0;          // guarded by g_msgProcLock
std::atomic<std::size_t> g_queued{0};
std::atomic<std::size_t> g_limitBytes{kDefaultPollQueueLimitBytes};
std::atomic<std::uint64_t> g_dropped{0};

// What the handlers will make of a message (receive.cpp): a command the
// library acts on, one it only discards, or one for module code.
enum class Kind { kLibraryAction, kDiscarded, kModule };

Kind kindOf(const BusMessage& rec, bool isApi) {
    const std::uint32_t cmd = rec.busCmd;
    if (cmd == 0) return Kind::kDiscarded;
    if (cmd == kCmdLogConfig) return Kind::kLibraryAction;
    if (isApi) {
        const bool cfg = cmd >= kCmdCfgFirst && cmd <= kCmdCfgLast;
        return cfg || cmd == kCmdWorkDayAnswer ? Kind::kLibraryAction : Kind::kModule;
    }
    if (cmd == kCmdWifiStatus) return Kind::kLibraryAction;
    return cmd == kCmdIgnoredBroadcast ? Kind::kDiscarded : Kind::kModule;
}

// Once there is room again: one line with the count of the module messages
// dropped meanwhile. A line that cannot be queued keeps its count.
void reportDropped() {
    if (g_dropped.load(std::memory_order_relaxed) == 0) return;
    const std::uint64_t n = g_dropped.exchange(0, std::memory_order_acq_rel);
    if (n == 0) return;
    if (!DLK_LOG_ACCOUNTING(LOG_Warn, "Poll Queue Full, %llu Messages Dropped\n",
                            static_cast<unsigned long long>(n))) {
        g_dropped.fetch_add(n, std::memory_order_relaxed);
    }
}

}  // namespace

void configurePollQueue() noexcept {
    const int value =
        CfgGetIntValue(kPollQueueLimitKey, static_cast<int>(kDefaultPollQueueLimitBytes));
    g_limitBytes.store(value > 0 ? static_cast<std::size_t>(value) : kDefaultPollQueueLimitBytes,
                       std::memory_order_relaxed);
}

PollQueueStats pollQueueStats() noexcept {
    std::lock_guard lock(g_msgProcLock);
    return {g_pMsgProcList.size(), g_queuedBytes, g_dropped.load(std::memory_order_relaxed)};
}

void queueMessage(const BusMessage& rec, bool isApi) noexcept {
    const std::size_t len = std::strlen(rec.pMsg);
    const std::size_t cost = len + kPollMessageOverhead;
    const Kind kind = kindOf(rec, isApi);
    if (kind != Kind::kLibraryAction) {
        bool fits = false;
        {
            std::lock_guard lock(g_msgProcLock);
            fits = g_queuedBytes + cost <= g_limitBytes.load(std::memory_order_relaxed);
        }
        // A command the library would only discard goes without a count.
        if (!fits) {
            if (kind == Kind::kModule) g_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (kind == Kind::kModule) reportDropped();
    }
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) {
        DLK_LOGE("Receive Message: No Memory\n");
        return;
    }
    std::memcpy(copy, rec.pMsg, len + 1);
    try {
        std::list<MsgProcNode> node(1);
        node.front().isApi = isApi ? 1 : 0;
        node.front().cost = cost;
        node.front().msg = rec;
        node.front().msg.pMsg = copy;
        std::lock_guard lock(g_msgProcLock);
        g_pMsgProcList.splice(g_pMsgProcList.end(), node);
        g_queuedBytes += cost;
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
        g_queuedBytes -= taken.front().cost;
        g_queued.fetch_sub(1, std::memory_order_release);
    }
    reportDropped();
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
