/*
 * Formats a random libuuid UUID as text and drops the terminating zero.
 */
#include "Framework/Network/request_id.h"

#include <uuid/uuid.h>

namespace dlk::net {

std::string makeRequestId() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

}  // namespace dlk::net
