/*
 * One atomic thread id, which matches no running thread until set, lets any caller test itself
 * without locking.
 */
#include "Framework/libuvEngine/loop_thread.h"

#include <atomic>
#include <thread>

namespace dlk::bus {
namespace {
std::atomic<std::thread::id> g_loopThread{};
}

void setLoopThread() noexcept { g_loopThread.store(std::this_thread::get_id()); }

bool isLoopThread() noexcept { return g_loopThread.load() == std::this_thread::get_id(); }

}  // namespace dlk::bus
