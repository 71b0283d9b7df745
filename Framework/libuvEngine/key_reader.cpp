// One record per opening: open, read 24 bytes, hand (type, code, value) to
// the module, close, pause 1 ms and open again. Records queued behind the
// first on one descriptor are not read; at most one descriptor of the reader
// is open at a time. A device that cannot be opened ends the reader with one
// error line; a failed read ends it silently and closes the device.
#include "Framework/libuvEngine/key_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Framework/libuvEngine/module_table.h"
#include "common/device_paths.h"
#include "common/log_prefix.h"

namespace dlk::bus {
namespace {

constexpr unsigned kRecordSize = 24;  // struct input_event on a 64-bit system

uv_fs_t g_uvKeyEvent;
char g_keyBuffer[kRecordSize];
std::string g_keyPath;
uv_loop_t* g_keyLoop = nullptr;

void uvOpenKeyEventCb(uv_fs_t* req);

void openDevice() {
    uv_fs_open(g_keyLoop, &g_uvKeyEvent, g_keyPath.c_str(), O_RDONLY, 0, uvOpenKeyEventCb);
}

void closeDevice(uv_file fd) {
    uv_fs_t closeReq;
    uv_fs_close(g_keyLoop, &closeReq, fd, nullptr);
    uv_fs_req_cleanup(&closeReq);
}

void closeAndReopen(uv_file fd) {
    closeDevice(fd);
    usleep(1000);
    openDevice();
}

void uvReadKeyEventCb(uv_fs_t* req) {
    const ssize_t result = req->result;
    const auto fd = static_cast<uv_file>(reinterpret_cast<intptr_t>(req->data));
    uv_fs_req_cleanup(req);
    if (result < 0) {
        // The reader stops, and its descriptor goes with it.
        closeDevice(fd);
        return;
    }
    if (result > 0) {
        std::uint16_t type = 0;
        std::uint16_t code = 0;
        std::int32_t value = 0;
        std::memcpy(&type, g_keyBuffer + 16, sizeof type);
        std::memcpy(&code, g_keyBuffer + 18, sizeof code);
        std::memcpy(&value, g_keyBuffer + 20, sizeof value);
        if (OnKeyEventCb cb = g_LibuvDBusParam.pOnKeyEventCb) cb(type, code, value);
    }
    closeAndReopen(fd);
}

void uvOpenKeyEventCb(uv_fs_t* req) {
    const ssize_t result = req->result;
    uv_fs_req_cleanup(req);
    if (result < 0) {
        DLK_LOGE("Open Key Event File[%s] Error: %d\n", g_keyPath.c_str(),
                 static_cast<int>(result));
        return;
    }
    const auto fd = static_cast<uv_file>(result);
    std::memset(g_keyBuffer, 0, sizeof g_keyBuffer);
    uv_buf_t buf = uv_buf_init(g_keyBuffer, kRecordSize);
    g_uvKeyEvent.data = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    if (uv_fs_read(g_keyLoop, &g_uvKeyEvent, fd, &buf, 1, -1, uvReadKeyEventCb) != 0) {
        closeDevice(fd);
    }
}

}  // namespace

void startKeyReader(uv_loop_t* loop) noexcept {
    g_keyLoop = loop;
    g_keyPath = paths::resolve(paths::kKeyEventDevice);
    openDevice();
}

}  // namespace dlk::bus
