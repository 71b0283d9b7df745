#include "host/heartbeat.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "common/thread.h"

namespace dlk::host {
namespace {

using Clock = std::chrono::steady_clock;
inline constexpr int kModules = 24;

struct Peer {
    Clock::time_point lastSeen{};
    bool connected = false;
    bool connectPending = false;
};

class Daemon {
public:
    Daemon(int timeoutMs, HeartDaemonCb cb) : timeout_(timeoutMs), cb_(cb) {
        // Without its thread the daemon reports nothing; the module still runs.
        (void)thread_.start("dlk-heartbeat", [this] { run(); });
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Stops and joins the thread; the object itself is never destroyed, so
    // a late HeartDaemonUpgrade during exit stays harmless. When exit() is
    // called from the callback itself this runs on the daemon thread, which
    // cannot join itself and is left to end with the process.
    void stop() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.isCurrent()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    void seen(int modId) {
        bool wake = false;
        {
            std::lock_guard guard(lock_);
            Peer& p = peers_[static_cast<size_t>(modId)];
            p.lastSeen = Clock::now();
            if (!p.connected && !p.connectPending) {
                p.connectPending = true;
                wake = true;
            }
        }
        if (wake) wake_.notify_all();
    }

private:
    // Sleeps until the earliest moment a connected peer could time out (or
    // without limit when none is connected): an idle daemon does not wake.
    // A sighting only moves a deadline later, so it needs no wake-up; a
    // connect does.
    void run() {
        std::vector<std::pair<int, int>> events;
        std::unique_lock guard(lock_);
        while (!stop_) {
            const auto now = Clock::now();
            bool anyConnected = false;
            auto next = Clock::time_point::max();
            for (int id = 0; id < kModules; ++id) {
                Peer& p = peers_[static_cast<size_t>(id)];
                if (p.connectPending) {
                    p.connectPending = false;
                    p.connected = true;
                    events.emplace_back(id, 0);
                } else if (p.connected && now - p.lastSeen >= timeout_) {
                    p.connected = false;
                    events.emplace_back(id, kHeartbeatDisconnected);
                }
                if (p.connected) {
                    anyConnected = true;
                    next = std::min(next, p.lastSeen + timeout_);
                }
            }
            if (!events.empty()) {
                guard.unlock();
                for (auto [id, status] : events) cb_(id, status);
                events.clear();
                guard.lock();
                continue;  // look again at once: the callback may have taken a while
            }
            if (anyConnected) {
                wake_.wait_until(guard, next);
            } else {
                wake_.wait(guard);
            }
        }
    }

    const std::chrono::milliseconds timeout_;
    const HeartDaemonCb cb_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::array<Peer, kModules> peers_{};
    bool stop_ = false;
    Thread thread_;
};

std::mutex g_initLock;
Daemon* g_daemon = nullptr;  // set once, under g_initLock; read under it too

}  // namespace

int heartbeatInit(uint32_t /*ownModId*/, int timeoutMs, HeartDaemonCb cb) {
    if (timeoutMs <= 0 || cb == nullptr) return -1;
    std::lock_guard guard(g_initLock);
    if (g_daemon == nullptr) {
        g_daemon = new Daemon(timeoutMs, cb);
        // Joins the thread during static destruction, before the statics the
        // callback may use are gone.
        static struct StopAtExit {
            ~StopAtExit() { g_daemon->stop(); }
        } stopAtExit;
    }
    return 0;
}

int heartbeatUpgrade(int modId) {
    if (modId < 0 || modId >= kModules) return -1;
    Daemon* d;
    {
        std::lock_guard guard(g_initLock);
        d = g_daemon;
    }
    if (d == nullptr) return -1;
    d->seen(modId);
    return 0;
}

}  // namespace dlk::host
