// The mounted remote folder as the file system operations need it: one
// client object (one command connection) shared by every FUSE thread, its
// calls made one at a time, failures turned into errno values, and calls
// that met a broken connection (a server restart) tried again until the
// I/O time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "session/ServerCalls.h"
#include "settings/ConnectionSettings.h"

namespace VELK {
class CVELK_Cmd;
struct CLSS;
}  // namespace VELK

namespace velk_cli {

struct RemoteItem {
    std::wstring name;
    bool folder = false;
    int64_t size = 0;
    int64_t modified = -1;  // seconds since 1970 UTC, -1 unknown
    bool guessed = false;   // put in by the mount after a change, not listed by the server
};

class RemoteDisk {
public:
    RemoteDisk(VELK::CVELK_Cmd& client, const Connection& connection, std::wstring root,
               std::chrono::seconds ioTimeout);

    // "/a/b" below the mount point as the remote path below the root.
    std::wstring RemoteOf(const std::string& localPath) const;
    std::chrono::seconds ioTimeout() const { return ioTimeout_; }

    // Each returns 0 or a negative errno.
    int List(const std::wstring& folder, std::vector<RemoteItem>& out);
    int MakeFolder(const std::wstring& path);
    int RemoveFolder(const std::wstring& path);
    int DeleteFile(const std::wstring& path);
    // to is a full path on the same disk; an existing entry there is refused.
    int Rename(const std::wstring& from, const std::wstring& to);
    // The free and total bytes of the root's disk.
    int Space(int64_t& freeBytes, int64_t& totalBytes);

    // A transfer started without waiting; record stays valid for the
    // client object's life.
    int StartDownload(const std::wstring& remote, const std::string& folder, const std::string& name,
                      const VELK::CLSS*& record);
    int StartUpload(const std::string& local, const std::wstring& remote, const VELK::CLSS*& record);

    // Logs in with a new random session text (unless the user chose one),
    // so that no upload resumes a partial an earlier upload left: partials
    // of this login are then another sender's. Two mounts never share one.
    void NewSession();

    // The errno a library or task failure stands for.
    static int ErrnoOf(const std::wstring& text, long number);

private:
    // Runs call (under the lock) until it succeeds, fails for a reason a
    // retry cannot mend, or the I/O time-out has passed.
    template <typename Call>
    int Retrying(Call call);

    std::mutex lock_;
    VELK::CVELK_Cmd& client_;
    Connection c_;
    // The library's calls with the settings filled in.
    ServerCalls Calls() { return ServerCalls(client_, c_); }
    bool ownSession_ = false;
    std::wstring root_;
    std::chrono::seconds ioTimeout_;
};

// Waits (bounded) between tries of a broken exchange; false once deadline
// has passed.
bool PauseBeforeRetry(int attempt, std::chrono::steady_clock::time_point deadline);

}  // namespace velk_cli
