/*
 * Opens a local file, makes sure it is a regular one and hashes its contents; a failure comes back
 * as text in error, with hex left empty.
 */
#include "localtree/LocalHash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace velk_cli {

LocalDigest HashLocalFile(const std::string& path, VELK::DigestAlgorithm algorithm) {
    LocalDigest out;
    // Non-blocking, so that a FIFO put in a file's place cannot hang the check.
    const RADOZEZ::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        out.error = std::strerror(errno);
        return out;
    }
    // Asked of the open descriptor, not the path, so the file checked is the one hashed even if
    // the name is replaced meanwhile.
    if (!S_ISREG(status.st_mode)) {
        out.error = S_ISDIR(status.st_mode) ? "it is a folder" : "not a regular file";
        return out;
    }
    const VELK::DigestResult result = VELK::DigestFileRange(fd.get(), algorithm, 0, -1);
    if (result.error != 0) {
        out.error = std::strerror(result.error);
        return out;
    }
    out.hex = result.hex;
    out.bytes = result.hashed;
    return out;
}

}  // namespace velk_cli
