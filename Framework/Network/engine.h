// The transfer engine: one libcurl multi handle driven by one libuv loop.
//
// libcurl -> loop: the socket hook (__curlSockCb) creates one CurlContext
// with a poll handle per socket libcurl wants watched, changes its event set
// and closes it when libcurl is done with the socket; the timer hook
// (__curlTimerCb) arms the one-shot g_uvCurlTm. Loop -> libcurl: the poll
// callback and the timer callback hand the event to
// curl_multi_socket_action, then collect finished transfers and finish
// their requests. Poll handles are freed only from their close callbacks.
// Everything, the hooks included, runs on the loop thread.
#pragma once

#include <curl/curl.h>
#include <uv.h>

#include <cstdint>

#include "Framework/Network/inet_request.h"

namespace dlk::net {

// curl_global_init, then the timers, the multi handle and the one-second
// download scan on this loop. 0, or libcurl's code. A second call while the
// engine runs changes nothing and returns 0.
int start(uv_loop_t* loop) noexcept;
// Stops both timers, finishes every registered request (one completion call
// each) and releases libcurl. No-op when the engine is not running.
void stop() noexcept;

bool running() noexcept;
uv_loop_t* loop() noexcept;

// Hands the request's easy handle to the multi handle: CURLM_OK, or the
// reason it was refused (CURLM_BAD_HANDLE when the engine is not running).
// Asked from module code that libcurl is running (a progress callback), the
// handle is added as soon as libcurl has returned; past 8 new transfers in
// one loop turn, in the next turns, in request order. The caller registers
// the request right after this call either way.
CURLMcode attach(InetRequest& req) noexcept;

// Ends a cancelled transfer on the next loop turn, outside libcurl's hooks:
// a transfer waiting for a silent server has no deadline that would make
// libcurl look at it again. The finish makes no further completion call.
void detachSoon(InetRequest& req) noexcept;
// Ends a request on the next loop turn with result, outside libcurl's
// hooks, whether or not its transfer was handed to libcurl.
void endSoon(InetRequest& req, CURLcode result) noexcept;

// Download bytes are bounded per loop turn, in bytes and in the time since
// the turn's first libcurl work (counted apart before and after the poll phase, in
// which the loop may wait): true while this turn may take more;
// countTurnBytes adds what a write hook took.
bool turnHasRoom() noexcept;
void countTurnBytes(std::size_t n) noexcept;
// A download's write hook paused its transfer (CURL_WRITEFUNC_PAUSE) until
// the file worker has room again, or until the next loop turn.
void pauseForDisk(InetRequest& req) noexcept;
// Lets paused downloads go on as far as the file worker and this turn have
// room; called at the start of every loop turn and after libcurl's calls.
void resumePaused() noexcept;
// The file worker has written a batch: the paused downloads are looked at
// once at the end of this turn, however many batches it wrote.
void resumeAtTurnEnd() noexcept;

// uv_hrtime() in whole seconds, truncated to 32 bits.
std::uint32_t monotonicSecond() noexcept;

// The receive hook of every asynchronous transfer (CURLOPT_WRITEFUNCTION,
// CURLOPT_WRITEDATA = the record).
std::size_t __writeDataCb(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) noexcept;

}  // namespace dlk::net
