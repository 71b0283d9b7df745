// Upload of the device's collected logs to the log server.
//
// The packing script leaves up to two archives (the temporary one and the
// flash one); each that exists is posted with the upload form, the
// temporary one first, and deleted once the server has taken it. A failed
// archive stays for the next call. Calls are serialised: the form's
// "Datetime" and "content" values are one process-wide table.
#pragma once

namespace dlk::log {

// Result of an upload when the script left neither archive.
inline constexpr int kNoLogArchive = -29;

// 0 when the last upload made succeeded, kNoLogArchive when there was
// nothing to upload, otherwise the last upload's result.
int postLogFile(const char* content);

}  // namespace dlk::log
