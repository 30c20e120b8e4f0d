// Resumable uploads. The data of an unfinished upload lives beside its
// target under a hidden name (".velk-partial.<name>"); at the position of
// the announced size it carries a record of that size, of how many bytes it
// holds and of who sent them (the user, and the session text of the login).
// Only an upload of the same size by the same user with the same session
// text resumes from it; any other starts it again. The finished file is cut
// to its size and replaces the target in one rename, so a complete file is
// never taken for a partial one, and a reader of the target never sees half
// a file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/ZeroCopy.h"
#include "storage/Disks.h"
#include "protocol/PartialName.h"

namespace VELK_Server {

using VELK::kPartialPrefix;
// Records of the first version (32 bytes, "VLKPART1") name no sender:
// they are read as holding nothing.
constexpr size_t kPartialRecordSize = 64;

// The partial's name for a target name; names too long to take the prefix
// are replaced by their SHA-256 digest.
std::string PartialName(const std::string& targetName);

// Who sends an upload: digests of the user and of the user with the login's
// session text (the texts themselves are not stored).
struct PartialOwner {
    std::string user;     // 16 bytes
    std::string session;  // 16 bytes
    static PartialOwner Of(const std::string& user, const std::string& sessionText);
    bool operator==(const PartialOwner& other) const {
        return user == other.user && session == other.session;
    }
};

struct PartialRecord {
    int64_t size = 0;
    int64_t held = 0;
    PartialOwner owner;
};

// The record as bytes, and its reading; false for a damaged record, one of
// another version, or one whose held bytes do not fit its size.
std::string EncodePartialRecord(const PartialRecord& record);
bool DecodePartialRecord(const char* bytes, PartialRecord& out);
// What a record holds for an upload of size bytes, by anyone.
bool DecodePartialRecord(const char* bytes, int64_t size, int64_t& held);

// The record of a partial file, read from its end (the file is as long as
// the announced size and the record); false when it has none.
bool ReadPartialRecord(int fd, PartialRecord& out);

// Whether name in the folder still leads to the open file fd: a partial's
// lock counts only while its name leads to the locked file.
bool NameLeadsTo(int parentFd, const std::string& name, int fd);

// Removing the partial of a target through the protocol: allowed to the
// user who sent its data (whatever the session text), and to anyone when it
// names no sender (a record of the first version, no record).
enum class PartialRemoval { kRemoved, kNone, kInProgress, kFailed };
PartialRemoval RemovePartialOf(const RemotePath& target, const PartialOwner& owner,
                               std::string& why);

// What the partial of target holds for an upload by owner (the same user
// and session text), whatever size it was announced with: 0 when there is
// none or it holds another sender's data; -1 while an upload writes it.
int64_t HeldFor(const RemotePath& target, const PartialOwner& owner);

// Bytes that the partials directly inside an open folder hold, by their
// records.
int64_t HeldByPartials(int dirFd);

// Removes the partials below every disk that nothing has written for
// maxAgeSeconds (and that no upload holds); the number removed. Stops early
// once stopping turns true. kept, when given, gets how many partials stay.
int SweepExpiredPartials(const DiskTable& disks, int64_t maxAgeSeconds,
                         const std::atomic<bool>& stopping, int64_t* kept = nullptr);

// Sweeps at once, then every quarter of the expiry (at most hourly), on its
// own thread, until wakeFd turns readable.
class PartialSweeper {
public:
    // held, when given, gets the number of partials each sweep leaves.
    PartialSweeper(const DiskTable& disks, int64_t maxAgeSeconds, int wakeFd,
                   const std::atomic<bool>& stopping, std::atomic<int64_t>* held = nullptr);
    ~PartialSweeper();
    PartialSweeper(const PartialSweeper&) = delete;
    PartialSweeper& operator=(const PartialSweeper&) = delete;

private:
    std::thread thread_;
};

class UploadPartial {
public:
    UploadPartial() = default;
    // Records what arrived and closes, unless committed.
    ~UploadPartial();
    UploadPartial(const UploadPartial&) = delete;
    UploadPartial& operator=(const UploadPartial&) = delete;

    // Opens the partial of target for an upload of size bytes by owner
    // (creating it, or starting it again when it was for another size or
    // another owner) and locks it against a second upload of the same file.
    // held() then tells what it already holds. False with the reason.
    bool Open(const RemotePath& target, int64_t size, const PartialOwner& owner,
              std::string& why);
    int64_t held() const { return held_; }
    int64_t size() const { return size_; }

    // Appends data at held(); false with errno.
    bool Append(const char* data, size_t length, int& error);
    // Before count bytes arrive at held(): their disk blocks, allocated
    // ahead (those left unfilled go back when the partial closes).
    void Prepare(size_t count);
    // For data written at held() by others (spliced from the socket): the
    // partial's descriptor, and the bytes that were written there.
    int Handle() const { return fd_; }
    void Appended(size_t length);
    // Writes the record of what is held, so a later upload resumes there.
    bool SaveRecord();
    // Cuts the file to its size and renames it over the target.
    bool Commit(std::string& why);
    void Close();

private:
    // Opens or creates the partial and takes its lock; status: the file's,
    // read under the lock.
    bool OpenLocked(std::string& why, struct stat& status);
    // Sets aside the disk space the upload still needs, against the free
    // space less what other running uploads still need.
    bool Reserve(std::string& why);
    // The reservation follows the data that arrives.
    void SetReservation(int64_t bytes);
    // What the upload still needs beyond the blocks it holds.
    int64_t StillNeeded() const;

    int parentFd_ = -1;
    int fd_ = -1;
    std::string partialName_;
    std::string targetName_;
    std::wstring targetText_;
    PartialOwner owner_;
    int64_t size_ = 0;
    int64_t held_ = 0;
    bool committed_ = false;
    bool locked_ = false;
    dev_t device_ = 0;
    int64_t reserved_ = 0;
    // The file may hold more than held_ bytes (a record, an older partial):
    // the commit must cut it.
    bool longer_ = false;
    RADOZEZ::BlocksAhead ahead_;
};

}  // namespace VELK_Server
