#include "Framework/Network/transport_policy.h"

#include <string>

#include "Framework/Network/request_paths.h"
#include "common/device_paths.h"

namespace dlk::net {

bool applyTransportPolicy(CURL* easy, Transport kind) noexcept {
    try {
        // libcurl keeps its own copy of every text option.
        const std::string& caBundle = requestPath(paths::kCaBundle);
        const char* protocols = kind == Transport::kMail ? "smtp,smtps" : "http,https";
        return curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.c_str()) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK;
    } catch (...) {
        return false;
    }
}

}  // namespace dlk::net
