// What start-up may ask of the transfers before the transfer engine starts:
// libcurl's global set-up, begun ahead on a thread of its own.
//
// curl_global_init loads the TLS library and reads its configuration: about
// a millisecond of start-up on a small core that nothing before the engine
// needs. Start-up begins it (beginCurlGlobalInit) and goes on; the engine's
// start takes that reference over instead of initialising again, and
// start-up drops a reference the engine did not take (dropCurlGlobalInit)
// before it returns, on success and on failure alike, so no initialisation
// is left running when the process may exit. Where libcurl's global set-up
// is not thread-safe, nothing is begun ahead and the engine initialises
// itself. Implemented by the transfers (Framework/Network/curl_global.cpp).
#pragma once

namespace dlk::net {

// Starts curl_global_init(CURL_GLOBAL_ALL) on a thread; does nothing when one
// was begun and not yet taken or dropped, or when it cannot be begun.
void beginCurlGlobalInit() noexcept;
// Waits for a begun initialisation that nobody took and releases it.
void dropCurlGlobalInit() noexcept;

}  // namespace dlk::net
