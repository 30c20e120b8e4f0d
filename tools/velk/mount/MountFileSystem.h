// A remote folder served as a local file system through FUSE: the file
// system operations on top of the remote disk, its listing cache and the
// file cache, and the FUSE session that runs them on several threads until
// the mount is unmounted (fusermount3 -u) or a signal ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/ConnectionSettings.h"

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
// named, and its local path is added to kept).
int RunMount(VELK::CVELK_Cmd& client, const Connection& connection, const MountOptions& options,
             std::vector<std::string>& kept);

// After the client object is gone (no fetch can still write): removes
// every copy in the cache folder but those kept.
void SweepCacheFolder(const std::string& folder, const std::vector<std::string>& kept);

}  // namespace velk_cli
