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
// What the destination is survives its replacement: a symlink is followed
// (the part file is made beside the file it names, which is replaced, and
// the link stays); the new file gets the replaced one's mode, and its owner
// and group where the process may set them, or 0666 & ~umask when there was
// none; a destination with more than one hard link is rewritten in place
// from the complete part file, so every name sees the new bytes.
//
// The temporary and the part file are pieces (common/piece_lock.h): locked
// from their creation until they are renamed or removed, so the pieces of a
// process that died are told apart from those of live downloads and swept
// (the temporaries when the engine starts, the pieces beside a destination
// when a download to it begins).
//
// The loop hands chunks over (stage) and the file worker writes them; the
// bytes staged but not yet written are bounded per download and in total,
// and a download over either bound is paused in libcurl until the worker has
// caught up, so neither the loop nor the memory waits for the disk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Framework/Network/file_worker.h"
#include "common/piece_lock.h"

namespace dlk::net {

struct DownloadFile {
    std::string writePath;  // the file being written
    std::string partPath;   // DEST.<id>.part; "" when the destination is written directly
    std::string destPath;   // the file replaced: the destination, its symlinks followed
    // Through the temporary file: where complete data that could not be
    // copied beside the destination is kept, one file per destination.
    std::string keptPath;
    bool viaTmp = false;  // writePath is the temporary file, copied to partPath at the end
    int fd = -1;          // worker only once the download has started
    // The file written (temporary or part file), locked while it is ours;
    // through the temporary file, the part file once copied.
    dlk::pieces::Piece writePiece;
    dlk::pieces::Piece partPiece;
    FileLanePtr lane = newFileLane();  // the download's file tasks, in order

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
    // Loop only: the write task for the staged bytes is due at the end of
    // the turn and not posted yet.
    bool drainDue = false;
    std::atomic<std::uint64_t> pending{0};  // staged or being written
    std::atomic<bool> writeFailed{false};   // a write failed; the download cannot succeed

    // Worker only, read on the loop after the finish task's continuation:
    std::uint64_t written = 0;
    bool syncFailed = false;
    bool copyFailed = false;
    bool kept = false;     // the temporary file is kept (complete data the copy could not place)
    bool placed = false;   // the rename onto the destination succeeded
    bool inPlace = false;  // the destination has several links: rewritten in place
};

// True while the bound on all downloads together leaves room.
bool totalHasRoom() noexcept;
// Loop: true while both bounds leave room for more bytes of this download.
bool hasRoom(const DownloadFile& f) noexcept;

// Loop: hands n bytes to the worker. Their write task is posted once per
// loop turn for all the chunks of the turn (postStagedDrains), or at once
// when the download reaches its bound. done runs on the loop after that
// write task.
void stage(const std::shared_ptr<DownloadFile>& f, const char* data, std::size_t n,
           void (*done)()) noexcept;
// Loop, at the end of every turn and before the loop may block: posts the
// write task of every download whose staged bytes have none yet, so that
// the bytes of a slow source are written by the end of the turn that
// received them.
void postStagedDrains() noexcept;

// Loop, before the download's first file is made: removes the pieces an
// earlier download to the same destination left when its process died.
// The destination's directory is read at most once a second; the names
// read are reused by the downloads to other destinations there meanwhile.
void sweepBeside(const std::string& destPath) noexcept;
// Loop, when the engine starts: the same for the temporary files.
void sweepTemporaries() noexcept;
// The file the destination's symlinks lead to (the destination itself when
// it is none); a link chain that loops or runs too deep is left as it is.
std::string followLinks(const std::string& path);
// The name under which a download to destPath keeps complete data it could
// not copy there: one per destination, a newer one replacing an older.
std::string keptPathFor(const std::string& dlDir, const std::string& destPath);

// Worker tasks, in the order the loop posts them.
// End of the transfer: writes what is staged, then, for a transfer libcurl
// completed, syncs and closes the file and, via the temporary file, copies
// it to the part file and syncs that too. Otherwise it only closes.
void finishFile(DownloadFile& f, bool transferOk) noexcept;
// Success: renames the part file onto the destination (or rewrites a
// destination with several links in place) and syncs the directory. False (one LOG_Error line, the
// part file removed) when the rename failed.
bool commitFile(DownloadFile& f) noexcept;
// Any other outcome: closes the file and removes what the download made.
void discardFile(DownloadFile& f) noexcept;

}  // namespace dlk::net
