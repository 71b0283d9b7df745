// The transport policy every libcurl handle of the library shares, applied
// in one place so that a change to it (a CA path, a minimum TLS version) is
// made once: the device's CA bundle, the peer's certificate and host name
// verified, no signals from libcurl (handles run on the loop and on worker
// threads), and only the protocols of the handle's kind.
#pragma once

#include <curl/curl.h>

namespace dlk::net {

enum class Transport {
    kHttp,  // downloads, web-service requests, uploads: http and https
    kMail,  // the mail sender: smtp and smtps
};

// Sets the policy's options on easy. False when libcurl refuses one of them
// (the handle must then not be used).
bool applyTransportPolicy(CURL* easy, Transport kind) noexcept;

}  // namespace dlk::net
