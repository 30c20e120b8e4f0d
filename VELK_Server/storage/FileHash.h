// The digest of a file on a disk, or of a byte range of it, read in a
// fixed buffer whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>

#include "protocol/ContentDigest.h"
#include "storage/Disks.h"
#include "storage/StorageError.h"

namespace VELK_Server {

struct ByteRange {
    int64_t offset = 0;
    int64_t length = -1;  // -1: to the end of the file
};

// The file is opened as a download opens it (links followed inside the
// disk, folders and anything not a regular file refused). A range that
// does not lie within the file is refused, naming the file's size.
// keepGoing is asked before every buffer; when it says no, the hash fails
// with ECANCELED.
StorageError HashFile(const RemotePath& file, VELK::DigestAlgorithm algorithm, const ByteRange& range,
                      const std::function<bool()>& keepGoing, VELK::DigestResult& out);

}  // namespace VELK_Server
