#include "platform/DescriptorTable.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace RADOZEZ {

void ReserveDescriptorTable(int count) {
    rlimit limit{};
    if (count <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t highest = std::min<rlim_t>(static_cast<rlim_t>(count), limit.rlim_cur);
    if (highest == 0) return;
    // A duplicate at the highest number makes the kernel grow the table
    // there; closing it leaves the table as grown.
    const int base = ::open("/", O_PATH | O_CLOEXEC);
    if (base < 0) return;
    const int high = ::fcntl(base, F_DUPFD_CLOEXEC, static_cast<int>(highest - 1));
    if (high >= 0) ::close(high);
    ::close(base);
}

}  // namespace RADOZEZ
