// File, shell and checksum helpers of the host.
#pragma once

#include <cstdint>

namespace dlk::host {

inline constexpr int kFileBadArgs = -1;
inline constexpr int kFileNoSource = -2;
inline constexpr int kFileNoTarget = -3;  // the temporary beside the target
inline constexpr int kFileIo = -4;
inline constexpr int kFileCommit = -5;  // fsync, close or rename

// Runs cmd through /bin/sh, its input /dev/null and its errors discarded;
// *out (when out is non-null) becomes the heap
// text of everything it wrote to stdout, or nullptr when that was nothing or
// the shell could not start. Returns the exit status, -1 when the command
// could not start or did not exit normally.
int shellExec(const char* cmd, char** out);
// Bytes available to unprivileged users on the file system of path; 0 on error.
uint64_t partitionFreeSize(const char* path);
// The target appears only as a full copy: the data goes to a temporary
// beside it, which is renamed over it. Not synced (the caller syncs what
// must outlast a power cut), though the disk's writes are started as the
// copy goes. Nothing is left on error.
int copyFile(const char* src, const char* dst);
// A gzip archive of src at dst, written like copyFile, synced before the
// rename and followed by a sync of its directory.
int gzipFile(const char* src, const char* dst);
// Heap text of 32 lower-case hex digits, or nullptr.
char* md5File(const char* path);

}  // namespace dlk::host
