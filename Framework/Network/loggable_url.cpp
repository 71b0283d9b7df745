/*
 * Finds the authority's last '@' and the first ':' before it, then masks what lies between.
 */
#include "Framework/Network/loggable_url.h"

#include <cstring>

namespace dlk::net {

std::string loggableUrl(const char* url) {
    if (url == nullptr) return "";
    std::string out(url);
    const std::size_t scheme = out.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t authorityEnd = out.find_first_of("/?#", start);
    // The last '@' counts, since a password may hold one: u:p@x@h/a has colon 1 and at 5, giving
    // u:***@h/a.
    const std::size_t at =
        out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
    if (at == std::string::npos || at < start) return out;
    const std::size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon > at) return out;
    out.replace(colon + 1, at - colon - 1, "***");
    return out;
}

}  // namespace dlk::net
