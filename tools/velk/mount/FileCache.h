// The local copies of remote files that a mount reads and writes. A file is
// fetched into the cache folder when it is first opened, and reads are
// served as soon as the bytes they ask for have arrived; writes change the
// copy, which is sent back whole (through the server's staged upload) when
// it is flushed. Every opener of one remote file shares one copy. Copies no
// one holds open are dropped, least recently used first, once the cache
// holds more than its limit; a copy that could not be sent stays until it is.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mount/RemoteDisk.h"

namespace VELK {
struct CLSS;
}

namespace velk_cli {

struct CachedFile {
    std::mutex lock;
    std::condition_variable changed;
    std::wstring remote;  // empty once deleted: nothing to send
    std::string local;    // the copy in the cache folder
    enum class State { Fetching, Complete, Failed } state = State::Complete;
    const VELK::CLSS* task = nullptr;  // the running fetch
    int fd = -1;
    // Descriptors of copies replaced while open: a read handed to the
    // kernel may still be reading from one; closed once no one has the
    // file open.
    std::vector<int> retired;
    int64_t size = 0;           // the remote size while fetching, else the copy's
    int64_t remoteModified = -1;  // of the remote file the copy came from
    bool adoptListing = false;  // just sent: the next listing names what the copy is
    int opens = 0;
    bool dirty = false;
    bool onServer = true;       // false: made here and never sent yet
    bool sending = false;
    bool partialLeft = false;   // a send failed after bytes moved: the server may hold a partial
    bool sendFresh = false;     // changed since: the next send must not resume that partial
    int error = 0;              // why the fetch failed
    struct timespec modifiedOverride {-1, 0};  // a time set through utimens (tv_sec -1: none)
    std::chrono::steady_clock::time_point lastUse;
};

// How long a kind of wait took lately (shared by the FUSE threads; a lost
// update among them only delays the average).
class RecentDuration {
public:
    // Most of the recent time (none before the first).
    std::chrono::microseconds FirstPause() const;
    void Add(std::chrono::microseconds took);

private:
    std::atomic<int64_t> micros_{0};
};

class FileCache {
public:
    // folder exists; maxBytes 0: no limit.
    FileCache(RemoteDisk& disk, std::string folder, int64_t maxBytes);

    // Opens remote (listed as item; null: it does not exist and is made
    // here). truncate: the copy starts empty, nothing is fetched.
    int Open(const std::wstring& remote, const RemoteItem* item, bool truncate, std::shared_ptr<CachedFile>& out);
    // Starts fetching these files of folder that have no copy yet, opened
    // by no one: a program that reads a folder's files one after the other
    // (cp -r, grep -r, tar c) then finds the next ones on the way.
    void Prefetch(const std::wstring& folder, const std::vector<RemoteItem>& items);
    // Gives up an opener; drops copies beyond the limit.
    void Close(const std::shared_ptr<CachedFile>& file);

    // Where the bytes of a read are: waits for those still on the way,
    // then gives the copy's descriptor (valid while the file is open) and
    // how many bytes from offset to read (0 past the end), or a negative
    // errno.
    int ReadFrom(CachedFile& file, size_t size, int64_t offset, int& fd, size_t& count);
    int Write(CachedFile& file, const char* buffer, size_t size, int64_t offset);
    int Truncate(CachedFile& file, int64_t size);
    // Sends a changed copy; the copy stays changed when that fails.
    int Send(CachedFile& file);

    // The copy's attributes when it is what the remote file will be (open,
    // or changed and not yet sent); false otherwise.
    bool Attributes(const std::wstring& remote, struct stat& st);
    // Names below folder that exist only here so far.
    std::vector<std::wstring> LocalOnly(const std::wstring& folder);
    void SetModified(const std::wstring& remote, const struct timespec& when);
    // The time set through utimens for the copy of remote, while the
    // server's file (item) is still what the copy holds.
    bool ModifiedFor(const std::wstring& remote, const RemoteItem& item, struct timespec& when);
    // The copy of remote, if any (open or not).
    std::shared_ptr<CachedFile> Find(const std::wstring& remote);

    // The remote entry (and, for a folder, everything below it) was
    // deleted or moved.
    void Deleted(const std::wstring& remote);
    void Moved(const std::wstring& from, const std::wstring& to);

    // At unmount: sends what is still changed, removes every other copy.
    // The changed copies that could not be sent stay.
    struct Unsent {
        std::wstring remote;
        std::string local;
    };
    std::vector<Unsent> Shutdown();

private:
    int StartFetch(CachedFile& file, std::unique_lock<std::mutex>& hold);
    // Until [0, end) has arrived (or all of it), under file.lock.
    int WaitFor(CachedFile& file, int64_t end, std::unique_lock<std::mutex>& hold);
    int Complete(CachedFile& file, std::unique_lock<std::mutex>& hold);
    int Truncate(CachedFile& file, int64_t size, std::unique_lock<std::mutex>& hold);
    void Discard(CachedFile& file);
    void CloseRetired(CachedFile& file);
    // Sets a copy's size (under its lock), keeping held_ the sum of all.
    void Resize(CachedFile& file, int64_t size);
    // Drops idle copies until the cache and incoming more bytes fit.
    void Evict(int64_t incoming);
    std::string NewLocalName();

    RemoteDisk& disk_;
    std::string folder_;
    int64_t maxBytes_;
    std::mutex lock_;
    std::map<std::wstring, std::shared_ptr<CachedFile>> files_;
    std::atomic<uint64_t> counter_{0};
    // Bytes of every copy that is still there, so that an open under the
    // limit needs no walk over the table.
    std::atomic<int64_t> held_{0};
    // From the start of a small upload to its end.
    RecentDuration smallSends_;
};

}  // namespace velk_cli
