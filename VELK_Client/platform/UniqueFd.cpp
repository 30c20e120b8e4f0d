/*
 * Swaps the held descriptor, closing the old one unless both are the same.
 */
#include "platform/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

namespace RADOZEZ {

void UniqueFd::Reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

}  // namespace RADOZEZ
