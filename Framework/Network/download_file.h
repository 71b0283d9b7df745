// A download's file and the work done on it off the loop.
//
// The received bytes go to one file: the temporary file under "/tmp/dl"
// (copied beside the destination at the end), or "DEST.<id>.part" beside the
// destination itself. The destination is replaced only by rename(2) of a
// complete, synced part file, followed by a sync of its directory, and only
// for a download whose outcome is a success; every other outcome removes
// the files the download made and leaves the destination as it was. A
// destination that exists and is not a regular file (a device, a pipe) is
// written directly: there is nothing to replace atomically.
//
// The loop hands chunks over (stage) and the file worker writes them; the
// bytes staged but not yet written are bounded per download and in total,
// and a download over either bound is paused in libcurl until the worker has
// caught up, so neither the loop nor the memory waits for the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dlk::net {

struct DownloadFile {
    std::string writePath;  // the file being written
    std::string partPath;   // DEST.<id>.part; "" when the destination is written directly
    std::string destPath;
    bool viaTmp = false;  // writePath is the temporary file, copied to partPath at the end
    int fd = -1;          // worker only once the download has started

    // Staged bytes live in fixed-size blocks: appending never moves what is
    // already staged (a growing buffer copies it again at every step), and
    // blocks of one size are reused by the allocator pass after pass.
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    struct Block {
        std::size_t used = 0;
        char data[kBlockBytes];
    };

    std::mutex m;
    std::vector<std::unique_ptr<Block>> staged;  // guarded by m: not yet taken by the worker
    bool drainQueued = false;  // guarded by m: a write task is queued for the staged bytes
    std::atomic<std::uint64_t> pending{0};  // staged or being written
    std::atomic<bool> writeFailed{false};   // a write failed; the download cannot succeed

    // Worker only, read on the loop after the finish task's continuation:
    std::uint64_t written = 0;
    bool syncFailed = false;
    bool copyFailed = false;
    bool kept = false;    // the temporary file is kept (complete data the copy could not place)
    bool placed = false;  // the rename onto the destination succeeded
};

// True while the bound on all downloads together leaves room.
bool totalHasRoom() noexcept;
// Loop: true while both bounds leave room for more bytes of this download.
bool hasRoom(const DownloadFile& f) noexcept;

// Loop: hands n bytes to the worker (queueing a write task when none is
// queued). done runs on the loop after that write task.
void stage(const std::shared_ptr<DownloadFile>& f, const char* data, std::size_t n,
           void (*done)()) noexcept;

// Worker tasks, in the order the loop posts them.
// End of the transfer: writes what is staged, then, for a transfer libcurl
// completed, syncs and closes the file and, via the temporary file, copies
// it to the part file and syncs that too. Otherwise it only closes.
void finishFile(DownloadFile& f, bool transferOk) noexcept;
// Success: renames the part file onto the destination and syncs the
// directory. False (one LOG_Error line, the part file removed) when the
// rename failed.
bool commitFile(DownloadFile& f) noexcept;
// Any other outcome: closes the file and removes what the download made.
void discardFile(DownloadFile& f) noexcept;

}  // namespace dlk::net
