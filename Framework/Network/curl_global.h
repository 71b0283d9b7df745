// libcurl's global set-up, begun ahead of the transfer engine's start.
//
// curl_global_init loads the TLS library and reads its configuration: about
// a millisecond of start-up on a small core that nothing before the engine
// needs. Start-up begins it on a thread of its own (beginCurlGlobalInit) and
// goes on; the engine's start takes that reference over
// (takeCurlGlobalInit) instead of initialising again, and start-up drops a
// reference the engine did not take (dropCurlGlobalInit) before it returns,
// on success and on failure alike, so no initialisation is left running when
// the process may exit. Where libcurl's global set-up is not thread-safe,
// nothing is begun ahead and the engine initialises as before.
#pragma once

#include <curl/curl.h>

namespace dlk::net {

// Starts curl_global_init(CURL_GLOBAL_ALL) on a thread; does nothing when one
// was begun and not yet taken or dropped, or when it cannot be begun.
void beginCurlGlobalInit() noexcept;
// The result of the begun initialisation, whose reference the caller now
// holds (waiting for it if it still runs); without one, curl_global_init's
// own result. Either way a CURLE_OK is released by one curl_global_cleanup.
CURLcode takeCurlGlobalInit() noexcept;
// Waits for a begun initialisation that nobody took and releases it.
void dropCurlGlobalInit() noexcept;

}  // namespace dlk::net
