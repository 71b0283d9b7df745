// The transfers speak only HTTP and HTTPS: a URL is accepted when its scheme
// is one of those, compared without case. A URL without a scheme is refused,
// since libcurl would guess one.
#pragma once

namespace dlk::net {

bool hasHttpScheme(const char* url) noexcept;

}  // namespace dlk::net
