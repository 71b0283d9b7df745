// The mode a file this process creates gets by default: 0666 less the
// process's umask, as a plain open(O_CREAT, 0666) would give it. Read
// without changing the umask: umask(2) can only be read by setting it, and
// a file another thread creates in between would get the wrong mode.
#pragma once

#include <sys/types.h>

namespace dlk::net {

// 0666 & ~umask, the umask as the kernel reports it now; 0644 (umask 022)
// where the kernel does not report it.
mode_t newFileMode() noexcept;

}  // namespace dlk::net
