#include "storage/FileHash.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "storage/FileOps.h"

namespace VELK_Server {

StorageError HashFile(const RemotePath& file, VELK::DigestAlgorithm algorithm, const ByteRange& range,
                      const std::function<bool()>& keepGoing, VELK::DigestResult& out) {
    StorageError failed;
    struct stat status {};
    const RADOZEZ::UniqueFd fd = OpenRegularForReading(file, failed, &status);
    if (!fd.valid()) return failed;
    const int64_t size = status.st_size;
    // Written so that no sum can overflow, whatever numbers the client sent.
    if (range.offset > size || (range.length >= 0 && range.length > size - range.offset))
        return StorageError::Refused(file, "the range lies beyond the end of the file (" +
                                               std::to_string(size) + " bytes)");
    const int64_t length = range.length >= 0 ? range.length : size - range.offset;
    out = VELK::DigestFileRange(fd.get(), algorithm, range.offset, length, keepGoing);
    if (out.stopped) return StorageError::Failed(file, ECANCELED);
    if (out.error != 0) return StorageError::Failed(file, out.error);
    // A file cut short while it was read: its digest is of other bytes
    // than those asked for.
    if (out.hashed != length)
        return StorageError::Refused(file, "the file became shorter while it was read; try again");
    return {};
}

}  // namespace VELK_Server
