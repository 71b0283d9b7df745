// The key device stays open for as long as it can be read: a poll handle on
// the loop watches it, and every readable turn reads all that is there. The
// kernel queues input events only for an open descriptor, so a burst (a
// scan code, the key, the report that ends it) arrives whole; each complete
// record goes to the module's callback on the loop thread, a record cut
// between two reads waits for its rest. The record is the platform's own
// struct input_event (24 bytes on 64-bit Linux, 16 on 32-bit ARM), read at
// its own field offsets.
//
// The device is opened again only after the descriptor failed: at its end
// (a writer of a FIFO went away) and after a read error once something was
// read since the last opening. A device that cannot be opened, cannot be
// watched or fails again before giving a record ends the reader with one
// error line; nothing else ends it, and no thread waits on it.
#include "Framework/libuvEngine/key_reader.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "Framework/libuvEngine/module_table.h"
#include "common/device_paths.h"
#include "common/library_log.h"
#include "common/uv_handle.h"

namespace dlk::bus {
namespace {

constexpr std::size_t kRecordSize = sizeof(input_event);
constexpr std::size_t kRecordsPerRead = 64;

struct KeyReader {
    uv_loop_t* loop = nullptr;
    std::string path;
    int fd = -1;
    std::optional<uv::Poll> poll;
    bool readSinceOpen = false;
    std::size_t have = 0;  // bytes of an unfinished record at the buffer's start
    unsigned char buffer[kRecordSize * kRecordsPerRead];
};

// Lives as long as the process, like the connection: its handle is freed
// by its close callback, never by a destructor at exit.
KeyReader* g_reader = nullptr;

void deliver(const unsigned char* record) {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    std::memcpy(&type, record + offsetof(input_event, type), sizeof type);
    std::memcpy(&code, record + offsetof(input_event, code), sizeof code);
    std::memcpy(&value, record + offsetof(input_event, value), sizeof value);
    if (OnKeyEventCb cb = g_LibuvDBusParam.pOnKeyEventCb) cb(type, code, value);
}

void closeDevice(KeyReader& r) {
    r.poll.reset();  // stops watching before the descriptor goes
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
    r.have = 0;
}

void onReadable(uv_poll_t* handle, int status, int events);

// 0, or the negative error of the open or of the watch.
int openDevice(KeyReader& r) {
    r.fd = ::open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r.fd < 0) return -errno;
    r.readSinceOpen = false;
    r.poll.emplace();
    int rc = uv_poll_init(r.loop, r.poll->get(), r.fd);
    if (rc == 0) {
        r.poll->markInitialised();
        r.poll->get()->data = &r;
        rc = uv_poll_start(r.poll->get(), UV_READABLE, onReadable);
    }
    if (rc != 0) closeDevice(r);
    return rc;
}

// The descriptor failed with `error` (UV_EOF at its end).
void fail(KeyReader& r, int error) {
    const bool reopen = error == UV_EOF || r.readSinceOpen;
    closeDevice(r);
    if (!reopen) {
        DLK_LOGE("Key Event File[%s] read error: %d; key events stop\n", r.path.c_str(), error);
        return;
    }
    if (int rc = openDevice(r); rc != 0) {
        DLK_LOGE("Open Key Event File[%s] Error: %d\n", r.path.c_str(), rc);
    }
}

void onReadable(uv_poll_t* handle, int status, int) {
    KeyReader& r = *static_cast<KeyReader*>(handle->data);
    if (status < 0) {
        fail(r, status);
        return;
    }
    for (;;) {
        const ssize_t n = ::read(r.fd, r.buffer + r.have, sizeof r.buffer - r.have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            fail(r, n == 0 ? UV_EOF : -errno);
            return;
        }
        r.readSinceOpen = true;
        const std::size_t total = r.have + static_cast<std::size_t>(n);
        const std::size_t whole = total - total % kRecordSize;
        // The callback may stop the reader's descriptor (a module that
        // shuts down): nothing of this read is touched after that.
        const int fd = r.fd;
        for (std::size_t at = 0; at < whole && r.fd == fd; at += kRecordSize) {
            deliver(r.buffer + at);
        }
        if (r.fd != fd) return;
        r.have = total - whole;
        std::memmove(r.buffer, r.buffer + whole, r.have);
    }
}

}  // namespace

void startKeyReader(uv_loop_t* loop) noexcept {
    try {
        if (g_reader == nullptr) g_reader = new KeyReader;
        KeyReader& r = *g_reader;
        closeDevice(r);
        r.loop = loop;
        r.path = paths::resolve(paths::kKeyEventDevice);
        if (int rc = openDevice(r); rc != 0) {
            DLK_LOGE("Open Key Event File[%s] Error: %d\n", r.path.c_str(), rc);
        }
    } catch (...) {
        DLK_LOGE("Key Event reader not started: out of memory\n");
    }
}

}  // namespace dlk::bus
