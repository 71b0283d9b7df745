// Which thread runs the module's loop. libuv handles may only be touched
// there; calls arriving on other threads hand their work over.
#pragma once

namespace dlk::bus {

// Records the calling thread as the loop thread (start-up does this).
void setLoopThread() noexcept;
// True on the thread recorded by setLoopThread (false before start-up).
bool isLoopThread() noexcept;

}  // namespace dlk::bus
