// Cancellation of an asynchronous request by its id.
#pragma once

namespace dlk::net {

// Marks the request cancelled and makes its one completion call (-28, the
// bytes stored so far) at once; the hooks then end the transfer. Unknown,
// finished, already cancelled, NULL and empty ids change nothing.
void cancelRequest(const char* pReqId) noexcept;

}  // namespace dlk::net
