// The hash command (an extension of velk-server's command set): the digest
// of a file, or of a byte range of it, answered as "<hex digest> <bytes>".
#pragma once

#include <string>

#include "sessions/ServerContext.h"
#include "storage/Disks.h"

namespace VELK_Server {

// The answer for a file whose path and read right are checked: algorithm
// "sha256" or "md5", offset and length decimal texts (empty: the whole
// file, or from offset to its end). Waits for one of the server's
// kHashesAtOnce turns up to the I/O time-out, then refuses.
std::wstring FileHashAnswer(ServerContext& context, const RemotePath& file, const std::wstring& algorithm,
                            const std::wstring& offset, const std::wstring& length);

}  // namespace VELK_Server
