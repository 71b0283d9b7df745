// Why large texts take a buffer of their own.
//
// libdbus keeps a received message's body on the heap. When module code
// answers a large text from its callback (an echo, a relay), the answer's
// body is allocated while the received one is still held, and both are
// freed soon after. glibc returns the top of its heap to the system once
// more is free there than its trim threshold, which it keeps at twice the
// largest block it has freed, and two such bodies are always a little
// more: every round trip then faulted both bodies' pages in again (about
// 1,000 page faults per 2 MiB round trip, more than the copies cost).
//
// So a large text is copied into this buffer, libdbus releases its message
// as the dispatch returns, and the handlers (and module code) run after
// that: an answer built in the callback reuses the memory the received
// body had, and the heap stays as it is. The copy costs one pass over the
// text. Order is kept: one message is dispatched at a time and its
// handlers run before the next one is dispatched.
//
// The buffer is a mapping of its own, outside the heap, as large as the
// largest text a message may carry; only the pages a text touched are
// resident. It is released kLargeTextKeepMs after the last large text, so
// a module that received one does not keep its pages for ever.
#include "Framework/libuvEngine/large_text.h"

#include <sys/mman.h>
#include <uv.h>

#include <atomic>
#include <cstring>

#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/receive.h"
#include "Framework/libuvEngine/wire.h"

namespace dlk::bus {
namespace {

constexpr std::size_t kBufferBytes = ((std::size_t{kMaxText} + 1 + 4095) / 4096) * 4096;

// Loop thread only, except g_mapped.
bool g_windowOpen = false;
bool g_pending = false;
bool g_busy = false;  // a deferred text's handlers are running
bool g_isApi = false;
BusMessage g_rec{};
char* g_buffer = nullptr;
std::atomic<std::size_t> g_mapped{0};
uv_timer_t g_releaseTimer;
bool g_timerReady = false;

void releaseBuffer() {
    if (g_buffer == nullptr || g_busy || g_pending) return;
    munmap(g_buffer, kBufferBytes);
    g_buffer = nullptr;
    g_mapped.store(0);
}

void onReleaseTimer(uv_timer_t*) { releaseBuffer(); }

// The buffer stays while large texts keep coming.
void keepBuffer() {
    uv_loop_t* loop = g_LibuvDBusParam.pLoop;
    if (loop == nullptr) return;
    if (!g_timerReady) {
        if (uv_timer_init(loop, &g_releaseTimer) != 0) return;
        uv_unref(reinterpret_cast<uv_handle_t*>(&g_releaseTimer));
        g_timerReady = true;
    }
    uv_timer_start(&g_releaseTimer, onReleaseTimer, kLargeTextKeepMs, 0);
}

bool mapBuffer() {
    if (g_buffer != nullptr) return true;
    void* p =
        mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    g_buffer = static_cast<char*>(p);
    g_mapped.store(kBufferBytes);
    return true;
}

}  // namespace

DeferralWindow::DeferralWindow() noexcept : saved_(g_windowOpen) { g_windowOpen = true; }

DeferralWindow::~DeferralWindow() { g_windowOpen = saved_; }

bool deferLargeText(const BusMessage& rec, bool isApi) noexcept {
    // A unicast whose declared length is over the limit keeps that length
    // here; its handler drops it, so it needs no copy.
    if (!g_windowOpen || g_busy || g_pending || rec.pMsg == nullptr) return false;
    if (rec.msgSize < kLargeTextBytes || rec.msgSize > kMaxText) return false;
    if (!mapBuffer()) return false;
    std::memcpy(g_buffer, rec.pMsg, std::size_t{rec.msgSize} + 1);  // with its NUL
    g_rec = rec;
    g_rec.pMsg = g_buffer;
    g_isApi = isApi;
    g_pending = true;
    keepBuffer();
    return true;
}

void deliverDeferred() noexcept {
    if (!g_pending) return;
    g_pending = false;
    g_busy = true;
    BusMessage rec = g_rec;
    deliverToHandlers(rec, g_isApi);
    g_busy = false;
}

std::size_t largeTextBufferBytes() noexcept { return g_mapped.load(); }

}  // namespace dlk::bus
