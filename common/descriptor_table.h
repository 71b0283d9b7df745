// Room in the process's descriptor table, made before it is needed.
//
// A process opening a descriptor beyond the size of its descriptor table
// makes the kernel grow the table; once the process has more than one
// thread, the kernel then waits for an RCU grace period before it goes on:
// milliseconds on a quiet device, tens of milliseconds on a busy one. On a
// loop thread that wait holds every bus message, alarm and transfer. The
// table is therefore grown ahead of need, while the process has one thread
// (at start-up) or by a thread that may wait (the transfer engine's file
// worker), so that the loop thread finds room when it opens sockets and
// files.
#pragma once

#include <cstddef>

namespace dlk {

// The table start-up makes while the process has one thread: room for the
// descriptors of about 1,600 transfers (a file and a socket each), so that a
// module starting many downloads at once never waits for the table to grow
// under it. It costs 32 KiB of the kernel's memory (and never more than the
// descriptor limit allows).
inline constexpr std::size_t kStartupDescriptors = 4096;

// Makes the table hold at least `count` descriptors: opens one descriptor
// at count - 1 (or above, if that is in use) and closes it again. Nothing
// when the table is already that large, and nothing beyond the process's
// descriptor limit. Any thread; it may wait as described above.
void reserveDescriptorTable(std::size_t count) noexcept;

// The largest table reserveDescriptorTable has made sure of in this
// process so far (0 before its first success): a table that size exists.
std::size_t reservedDescriptors() noexcept;

// True when the calling process has only the calling thread, read from
// /proc/self/stat; false when that cannot be read.
bool singleThreaded() noexcept;

}  // namespace dlk
