// The blocking multipart upload: one file part "file" first, then the text
// fields of the chain in order. Runs on the caller's thread and shares no
// state with the engine.
#pragma once

#include "dlk_log.h"

namespace dlk::net {

// 0 the server answered; -1 URL or file missing; -20 no handle or form;
// -34 the transfer failed.
int uploadFile(const char* pUrl, const char* pPath, const HttpPostParam* pParams) noexcept;

}  // namespace dlk::net
