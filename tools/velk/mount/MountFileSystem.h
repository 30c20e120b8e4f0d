// A remote folder served as a local file system through FUSE: the file
// system operations on top of the remote disk, its listing cache and the
// file cache, and the FUSE session that runs them on several threads until
// the mount is unmounted (fusermount3 -u) or a signal ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ConnectionSettings.h"

namespace VELK {
class CVELK_Cmd;
}

namespace velk_cli {

struct MountOptions {
    std::wstring remote;        // the remote folder shown at the mount point
    std::string mountPoint;
    std::string cacheFolder;    // exists
    int64_t cacheMaxBytes = 0;  // 0: no limit
    std::chrono::milliseconds listingLifetime{1000};
    std::chrono::seconds ioTimeout{30};
    bool readOnly = false;
    bool foreground = false;
    bool allowOther = false;
};

// Mounts, serves until unmounted, then sends what is still changed. The
// exit status: 0, or 1 after saying why (a copy that could not be sent is
// named and kept in the cache folder).
int RunMount(VELK::CVELK_Cmd& client, const Connection& connection, const MountOptions& options);

}  // namespace velk_cli
