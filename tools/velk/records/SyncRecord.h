// What velk sync recorded after sending a tree: for every file, the local
// size and modification time it sent and the remote size and time the
// server listed afterwards. The server sets its own time on an upload, so
// only such a record tells an unchanged pair from a changed one. One file
// per pair of folders under $XDG_STATE_HOME/velk, named by a hash of the
// server, port, user and both folders.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velk_cli {

struct SyncedFile {
    int64_t localSize = -1;
    int64_t localModified = -1;
    int64_t remoteSize = -1;
    int64_t remoteModified = -1;
};

class SyncRecord {
public:
    explicit SyncRecord(std::string key, std::string folder = "");
    // Empty when there is none, or it belongs to another key.
    std::map<std::string, SyncedFile> Load() const;
    // Replaced in one rename.
    bool Save(const std::map<std::string, SyncedFile>& files) const;
    const std::string& path() const { return path_; }

private:
    std::string key_;
    std::string folder_;
    std::string path_;
};

}  // namespace velk_cli
