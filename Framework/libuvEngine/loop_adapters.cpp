// The bus-to-loop contract.
//
//  - D-Bus watches become libuv poll handles: one poll handle per socket,
//    polling the union of the flags of the enabled watches on it (the read
//    watch and, while output is queued, the write watch). A watch that
//    libdbus removes and adds again is polled again; a queued message that
//    did not fit into the socket is written as soon as the socket drains.
//    Poll handles are unreferenced: they do not keep the loop alive.
//  - D-Bus timeouts become one-shot libuv timers, one per enabled timeout,
//    started when the timeout is added and closed when it is removed or
//    disabled. A timeout fires once per add.
//  - libdbus calls the watch and timeout functions from whichever thread
//    holds its connection lock, for instance a worker that sends. Only the
//    loop thread touches libuv handles: elsewhere the change is recorded
//    and the loop reconciles its handles in the next turn (woken through
//    the async handle).
//  - The poll callback only lets libdbus read and write. A readable socket
//    is read until it is empty, bounded by time (kDefaultReadTurnNs), so
//    the daemon's queue for this module drains as fast as it fills; what
//    the bound leaves is reported again by the level-triggered poll handle
//    in the next turn. libdbus reports
//    through the dispatch-status function that messages wait; the check
//    handle, which libuv runs right after the poll phase, dispatches them in
//    the same loop turn. When that report comes from another thread (one
//    that read while it sent, for instance), or from the loop thread outside
//    the poll, check and wake-up callbacks (a timer callback whose blocking
//    call read messages), the wake-up async handle is signalled, so a loop
//    blocked in its poll phase turns. The wake-up async
//    handle (libdbus's wake-up-main request, any thread; every hand-over of
//    work to the loop) reads, writes and dispatches too.
//  - The wake-up async handle is referenced: a module's loop always has an
//    active referenced handle and so blocks in its poll phase instead of
//    returning at once when nothing else is active.
//  - Pacing ("Global.Loop.IdleSleepUs", read once at start-up): a positive
//    value starts the idle handle, which sleeps what is left of that period
//    since its previous sleep ended (an idle loop sleeps the whole period
//    every turn), so the poll phase never blocks and the loop turns at most
//    about 1e6/value times a second (the default, 1000, is the classic 1 ms
//    turn); a turn that already worked a whole period is not slowed by a
//    sleep on top. 0 starts no idle
//    handle: the loop sleeps in its poll phase until a socket, a timer, an
//    async handle or a finished work item has something for it.
//  - Handle memory is freed only in close callbacks.
#include "Framework/libuvEngine/loop_adapters.h"

#include <dbus/dbus.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Framework/libuvEngine/large_text.h"
#include "Framework/libuvEngine/loop_thread.h"
#include "Framework/libuvEngine/send.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::bus {
namespace {

struct FdPoll {
    int fd = -1;
    uv_poll_t* handle = nullptr;
    int events = 0;
};

struct TimerRec {
    DBusTimeout* timeout = nullptr;  // null once libdbus removed it
    uv_timer_t* handle = nullptr;
};

std::mutex g_mu;                    // guards g_watches and g_timeouts
std::vector<DBusWatch*> g_watches;  // every watch libdbus added
std::vector<TimerRec*> g_timeouts;  // every timeout libdbus added
std::vector<FdPoll> g_polls;        // loop thread only
uv_loop_t* g_loop = nullptr;
DBusConnection* g_conn = nullptr;
std::atomic<uv_async_t*> g_wakeup{nullptr};
uv_idle_t g_uvIdleHandle;
uv_check_t g_uvCheckHandle;
std::atomic<bool> g_resync{false};
std::atomic<bool> g_dispatchPending{false};
std::atomic<int> g_pollsCreated{0};
// Loop thread only: true while a poll, check or wake-up callback runs. The
// messages libdbus queues then are dispatched in this same turn (by the
// check handle that follows the poll phase, or by the callback itself);
// queued anywhere else on the loop thread (a timer callback whose blocking
// call read them), they need a wake-up, or a blocking poll would hold them.
bool g_dispatchFollows = false;

class DispatchFollows {
public:
    DispatchFollows() : saved_(g_dispatchFollows) { g_dispatchFollows = true; }
    ~DispatchFollows() { g_dispatchFollows = saved_; }
    DispatchFollows(const DispatchFollows&) = delete;
    DispatchFollows& operator=(const DispatchFollows&) = delete;

private:
    bool saved_;
};
int g_idleSleepUs = kDefaultIdleSleepUs;
// Reading time one socket event takes at most. The transfers' turn has the
// same bound: well below what would delay an alarm tick. A 2 KiB read of
// libdbus took about 11 us on a shared desktop core, so the bound is about
// 1.4 MiB there, while a socket holds about 200 KiB: a read normally ends
// because the socket is empty, and the bound only cuts a turn short when
// the daemon refills the socket as fast as it is read, or on a slow core.
std::uint64_t g_readTurnNs = kDefaultReadTurnNs;

void closeAndFree(uv_handle_t* h) { std::free(h); }

// ---- reconciliation, loop thread --------------------------------------

void uvPollCb(uv_poll_t* handle, int status, int events);
void uvTimeoutCb(uv_timer_t* handle);

void syncWatches() {
    std::vector<std::pair<int, int>> wanted;  // fd, events
    {
        std::lock_guard lock(g_mu);
        for (DBusWatch* w : g_watches) {
            int fd = dbus_watch_get_unix_fd(w);
            int ev = dbus_watch_get_enabled(w) ? static_cast<int>(dbus_watch_get_flags(w) & 3u) : 0;
            auto it = std::find_if(wanted.begin(), wanted.end(),
                                   [fd](const auto& p) { return p.first == fd; });
            if (it == wanted.end()) {
                wanted.emplace_back(fd, ev);
            } else {
                it->second |= ev;
            }
        }
    }
    // Close the polls of descriptors that have no watch any more.
    for (auto it = g_polls.begin(); it != g_polls.end();) {
        bool known = std::any_of(wanted.begin(), wanted.end(),
                                 [&](const auto& p) { return p.first == it->fd; });
        if (!known) {
            uv_poll_stop(it->handle);
            uv_close(reinterpret_cast<uv_handle_t*>(it->handle), closeAndFree);
            it = g_polls.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& want : wanted) {
        const int fd = want.first;
        const int ev = want.second;
        auto it = std::find_if(g_polls.begin(), g_polls.end(),
                               [fd](const FdPoll& p) { return p.fd == fd; });
        if (it == g_polls.end()) {
            if (ev == 0) continue;  // a disabled watch gets nothing yet
            auto* h = static_cast<uv_poll_t*>(std::calloc(1, sizeof(uv_poll_t)));
            if (h == nullptr) continue;
            if (uv_poll_init(g_loop, h, fd) != 0) {
                std::free(h);
                continue;
            }
            h->data = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
            uv_poll_start(h, ev, uvPollCb);
            DLK_LOGD("Create POOL by FD: %d\n", fd);
            uv_unref(reinterpret_cast<uv_handle_t*>(h));
            g_polls.push_back({fd, h, ev});
            g_pollsCreated.fetch_add(1);
        } else if (it->events != ev) {
            if (ev == 0) {
                uv_poll_stop(it->handle);
            } else {
                uv_poll_start(it->handle, ev, uvPollCb);
            }
            it->events = ev;
        }
    }
}

void syncTimeouts() {
    std::vector<uv_timer_t*> toClose;
    {
        std::lock_guard lock(g_mu);
        for (auto it = g_timeouts.begin(); it != g_timeouts.end();) {
            TimerRec* rec = *it;
            bool enabled = rec->timeout != nullptr && dbus_timeout_get_enabled(rec->timeout);
            if (!enabled && rec->handle != nullptr) {
                toClose.push_back(rec->handle);
                rec->handle = nullptr;
            }
            if (rec->timeout == nullptr) {
                delete rec;
                it = g_timeouts.erase(it);
                continue;
            }
            if (enabled && rec->handle == nullptr) {
                auto* h = static_cast<uv_timer_t*>(std::calloc(1, sizeof(uv_timer_t)));
                if (h != nullptr) {
                    uv_timer_init(g_loop, h);
                    h->data = rec;
                    uv_timer_start(h, uvTimeoutCb,
                                   static_cast<uint64_t>(dbus_timeout_get_interval(rec->timeout)),
                                   0);
                    rec->handle = h;
                }
            }
            ++it;
        }
    }
    for (uv_timer_t* h : toClose) {
        h->data = nullptr;
        uv_timer_stop(h);
        uv_unref(reinterpret_cast<uv_handle_t*>(h));
        uv_close(reinterpret_cast<uv_handle_t*>(h), closeAndFree);
    }
}

void syncAll() {
    g_resync.store(false);
    syncWatches();
    syncTimeouts();
}

// Any thread: apply now on the loop thread, else in the loop's next turn.
void requestSync() {
    if (g_loop != nullptr && isLoopThread()) {
        syncAll();
        return;
    }
    g_resync.store(true);
    wakeLoop();
}

// ---- libuv callbacks ---------------------------------------------------

bool watchKnown(DBusWatch* w) {
    std::lock_guard lock(g_mu);
    return std::find(g_watches.begin(), g_watches.end(), w) != g_watches.end();
}

// True while libdbus still reads through this watch: it is known and
// enabled (libdbus disables its read watch while the messages it holds
// exceed the connection's limit, and reads again once they are dispatched).
bool watchReads(DBusWatch* w) {
    std::lock_guard lock(g_mu);
    return std::find(g_watches.begin(), g_watches.end(), w) != g_watches.end() &&
           dbus_watch_get_enabled(w);
}

// libdbus reads a few KiB per call. Takes what the socket holds, so
// that the daemon's queue for this connection drains as fast as it fills:
// a queue that reaches the bus's limit makes the daemon refuse further
// messages to this module, and their senders never learn of it. Bounded by
// time, not by a count of reads, so a turn stays short on a slow core and
// a burst is still taken in full on a fast one; what is left waits in the
// socket, and the level-triggered poll handle reports it in the next turn.
// The messages read are dispatched by the check handle of this same turn.
void readArrived(int fd, DBusWatch* w) {
    const std::uint64_t start = uv_hrtime();
    for (;;) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) return;
        if (uv_hrtime() - start >= g_readTurnNs) return;
        if (!watchReads(w)) return;
        dbus_watch_handle(w, DBUS_WATCH_READABLE);
    }
}

void uvPollCb(uv_poll_t* handle, int status, int events) {
    DispatchFollows follows;
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle->data));
    unsigned int flags = static_cast<unsigned int>(events) & 3u;
    if (status < 0) flags |= DBUS_WATCH_ERROR;
    // A socket has a read and a write watch: a small fixed list, so that the
    // path taken for every received message allocates nothing.
    constexpr int kMaxReady = 8;
    std::pair<DBusWatch*, unsigned int> ready[kMaxReady];
    int count = 0;
    {
        std::lock_guard lock(g_mu);
        for (DBusWatch* w : g_watches) {
            if (dbus_watch_get_unix_fd(w) != fd || !dbus_watch_get_enabled(w)) continue;
            unsigned int f = flags & (dbus_watch_get_flags(w) | DBUS_WATCH_ERROR);
            if (f != 0 && count < kMaxReady) ready[count++] = {w, f};
        }
    }
    for (int i = 0; i < count; ++i) {
        auto [w, f] = ready[i];
        if (!watchKnown(w)) continue;
        dbus_watch_handle(w, f);
        if ((f & DBUS_WATCH_READABLE) != 0) readArrived(fd, w);
    }
}

void uvTimeoutCb(uv_timer_t* handle) {
    auto* rec = static_cast<TimerRec*>(handle->data);
    if (rec == nullptr) return;
    DBusTimeout* t = nullptr;
    {
        std::lock_guard lock(g_mu);
        t = rec->timeout;
    }
    if (t != nullptr) dbus_timeout_handle(t);
}

void uvAsyncCb(uv_async_t* handle) {
    DispatchFollows follows;
    if (g_resync.load()) syncAll();
    if (asyncSendsPending()) submitPendingAsyncSends();
    auto* conn = static_cast<DBusConnection*>(handle->data);
    if (conn == nullptr) return;
    dbus_connection_read_write(conn, 0);
    dispatchAll(conn);
}

void uvCheckCb(uv_check_t* handle) {
    DispatchFollows follows;
    if (g_resync.load(std::memory_order_relaxed)) syncAll();
    if (asyncSendsPending()) submitPendingAsyncSends();
    if (g_dispatchPending.exchange(false)) {
        dispatchAll(static_cast<DBusConnection*>(handle->data));
    }
}

// Paces the loop to one turn per period of g_idleSleepUs: sleeps what is
// left of the period since the previous sleep ended, so an idle loop sleeps
// the whole period every turn (its cost and turn rate are those of the
// classic fixed sleep), while a turn that worked that long already (a
// burst read from the bus) is not slowed further: a fixed sleep after
// every busy turn let the daemon's queue for this module grow by what the
// socket cannot hold during the sleep.
void uvIdleCb(uv_idle_t*) {
    static std::uint64_t lastWake = 0;
    const std::uint64_t periodNs = static_cast<std::uint64_t>(g_idleSleepUs) * 1000u;
    const std::uint64_t sleepNs = pacedSleepNs(periodNs, lastWake, uv_hrtime());
    if (sleepNs > 0) usleep(static_cast<useconds_t>(sleepNs / 1000u));
    lastWake = uv_hrtime();
}

// ---- libdbus callbacks (any thread) -------------------------------------

dbus_bool_t DBusAddWatchCb(DBusWatch* watch, void*) {
    {
        std::lock_guard lock(g_mu);
        if (std::find(g_watches.begin(), g_watches.end(), watch) == g_watches.end()) {
            g_watches.push_back(watch);
        }
    }
    requestSync();
    return TRUE;
}

void DBusRemoveWatchCb(DBusWatch* watch, void*) {
    {
        std::lock_guard lock(g_mu);
        g_watches.erase(std::remove(g_watches.begin(), g_watches.end(), watch), g_watches.end());
    }
    requestSync();
}

void DBusNotifyWatchCb(DBusWatch*, void*) { requestSync(); }

dbus_bool_t DBusAddTimeoutCb(DBusTimeout* timeout, void*) {
    {
        std::lock_guard lock(g_mu);
        bool known = std::any_of(g_timeouts.begin(), g_timeouts.end(),
                                 [timeout](TimerRec* r) { return r->timeout == timeout; });
        if (!known) g_timeouts.push_back(new TimerRec{timeout, nullptr});
    }
    requestSync();
    return TRUE;
}

void DBusRemoveTimeoutCb(DBusTimeout* timeout, void*) {
    {
        std::lock_guard lock(g_mu);
        for (TimerRec* r : g_timeouts) {
            if (r->timeout == timeout) r->timeout = nullptr;
        }
    }
    requestSync();
}

void DBusNotifyTimeoutCb(DBusTimeout*, void*) { requestSync(); }

void DBusWakeupMainLoopCb(void* data) { uv_async_send(static_cast<uv_async_t*>(data)); }

void DBusAsyncFreeCb(void* data) {
    if (data == nullptr) return;
    auto* h = static_cast<uv_async_t*>(data);
    h->data = nullptr;
    uv_async_t* expected = h;
    g_wakeup.compare_exchange_strong(expected, nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(h), closeAndFree);
}

void DBusDispatchStatusCb(DBusConnection*, DBusDispatchStatus status, void*) {
    if (status != DBUS_DISPATCH_DATA_REMAINS) return;
    g_dispatchPending.store(true);
    if (!isLoopThread() || !g_dispatchFollows) wakeLoop();
}

}  // namespace

void wakeLoop() noexcept {
    if (uv_async_t* h = g_wakeup.load(std::memory_order_acquire)) uv_async_send(h);
}

int idleSleepUs() noexcept { return g_idleSleepUs; }

std::uint64_t pacedSleepNs(std::uint64_t periodNs, std::uint64_t lastWakeNs,
                           std::uint64_t nowNs) noexcept {
    if (lastWakeNs == 0) return periodNs;
    const std::uint64_t spent = nowNs - lastWakeNs;
    return spent < periodNs ? periodNs - spent : 0;
}

void setReadTurnNs(std::uint64_t ns) noexcept { g_readTurnNs = ns; }

void dispatchAll(DBusConnection* conn) noexcept {
    if (conn == nullptr) return;
    DeferralWindow window;
    while (dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS) {
        dbus_connection_dispatch(conn);
        deliverDeferred();  // a large text, once libdbus released its message
    }
}

int pollHandlesCreated() noexcept { return g_pollsCreated.load(); }

int installWatchAndTimeoutAdapters(DBusConnection* conn, uv_loop_t* loop) noexcept {
    g_loop = loop;
    g_conn = conn;
    if (!dbus_connection_set_watch_functions(conn, DBusAddWatchCb, DBusRemoveWatchCb,
                                             DBusNotifyWatchCb, loop, nullptr)) {
        DLK_LOGE("dbus: Could not set watch function\n");
        return -6;
    }
    if (!dbus_connection_set_timeout_functions(conn, DBusAddTimeoutCb, DBusRemoveTimeoutCb,
                                               DBusNotifyTimeoutCb, loop, nullptr)) {
        DLK_LOGE("dbus: Could not set watch function\n");
        return -7;
    }
    return 0;
}

void removeWatchAndTimeoutAdapters(DBusConnection* conn) noexcept {
    dbus_connection_set_watch_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void removeWakeup(DBusConnection* conn) noexcept {
    dbus_connection_set_wakeup_main_function(conn, nullptr, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(conn, nullptr, nullptr, nullptr);
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(&g_uvCheckHandle))) {
        uv_check_stop(&g_uvCheckHandle);
    }
}

bool installWakeup(DBusConnection* conn, uv_loop_t* loop) noexcept {
    auto* h = static_cast<uv_async_t*>(std::calloc(1, sizeof(uv_async_t)));
    if (h == nullptr) return false;
    if (uv_async_init(loop, h, uvAsyncCb) != 0) {
        std::free(h);
        return false;
    }
    h->data = conn;
    g_wakeup.store(h, std::memory_order_release);
    dbus_connection_set_wakeup_main_function(conn, DBusWakeupMainLoopCb, h, DBusAsyncFreeCb);
    // The check and idle handles are initialised once per process: a start-up
    // that failed after this step and is tried again must not put them into
    // the loop's handle queue a second time.
    static bool checkReady = false;
    if (!checkReady) {
        uv_check_init(loop, &g_uvCheckHandle);
        checkReady = true;
    }
    g_uvCheckHandle.data = conn;
    uv_check_start(&g_uvCheckHandle, uvCheckCb);
    uv_unref(reinterpret_cast<uv_handle_t*>(&g_uvCheckHandle));
    dbus_connection_set_dispatch_status_function(conn, DBusDispatchStatusCb, nullptr, nullptr);
    // Whatever arrived during start-up is dispatched in the first turn.
    g_dispatchPending.store(true);
    return true;
}

void startIdle(DBusConnection* conn, uv_loop_t* loop) noexcept {
    const int us = CfgGetIntValue(kIdleSleepKey, kDefaultIdleSleepUs);
    g_idleSleepUs = us >= 0 ? us : kDefaultIdleSleepUs;
    if (g_idleSleepUs == 0) {
        if (uv_is_active(reinterpret_cast<uv_handle_t*>(&g_uvIdleHandle))) {
            uv_idle_stop(&g_uvIdleHandle);
        }
        return;
    }
    static bool idleReady = false;
    if (!idleReady) {
        uv_idle_init(loop, &g_uvIdleHandle);
        idleReady = true;
    }
    g_uvIdleHandle.data = conn;
    uv_idle_start(&g_uvIdleHandle, uvIdleCb);
}

}  // namespace dlk::bus
