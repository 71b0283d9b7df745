// Request ids: the 36-character lower-case text of a fresh random UUID.
#pragma once

#include <string>

namespace dlk::net {

std::string makeRequestId();

}  // namespace dlk::net
