// libcurl's global set-up, begun ahead of the transfer engine's start (see
// common/curl_prestart.h for start-up's side).
#pragma once

#include <curl/curl.h>

#include "common/curl_prestart.h"

namespace dlk::net {

// The result of the begun initialisation, whose reference the caller now
// holds (waiting for it if it still runs); without one, curl_global_init's
// own result. Either way a CURLE_OK is released by one curl_global_cleanup.
CURLcode takeCurlGlobalInit() noexcept;

}  // namespace dlk::net
