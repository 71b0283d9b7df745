/*
 * Compares the start of a URL with two prefixes; null counts as no match.
 */
#include "Framework/Network/url_scheme.h"

#include <strings.h>

namespace dlk::net {

bool hasHttpScheme(const char* url) noexcept {
    if (url == nullptr) return false;
    return ::strncasecmp(url, "http://", 7) == 0 || ::strncasecmp(url, "https://", 8) == 0;
}

}  // namespace dlk::net
