// The digest of a local file's contents, streamed in a fixed buffer, as
// the server computes it for its own files.
#pragma once

#include <string>

#include "protocol/ContentDigest.h"

namespace velk_cli {

struct LocalDigest {
    std::string hex;     // empty when the file could not be read
    int64_t bytes = 0;   // bytes hashed
    std::string error;   // the system's reason when it could not be read
};

LocalDigest HashLocalFile(const std::string& path, VELK::DigestAlgorithm algorithm);

}  // namespace velk_cli
