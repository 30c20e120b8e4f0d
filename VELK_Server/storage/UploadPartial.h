// A resumable upload's life: its partial opened (and locked) beside the
// target, data appended, the record kept, and the commit. Only an upload of
// the same size by the same user with the same session text resumes from a
// partial; any other starts it again. The finished file is cut to its size
// and replaces the target in one rename, so a complete file is never taken
// for a partial one, and a reader of the target never sees half a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"
#include "platform/ZeroCopy.h"
#include "storage/Disks.h"
#include "storage/PartialLock.h"
#include "storage/PartialRecord.h"
#include "storage/StorageError.h"
#include "storage/UploadReservations.h"

namespace VELK_Server {

class UploadPartial {
public:
    explicit UploadPartial(UploadReservations& reservations) : reservations_(reservations) {}
    // Records what arrived and closes, unless committed.
    ~UploadPartial();
    UploadPartial(const UploadPartial&) = delete;
    UploadPartial& operator=(const UploadPartial&) = delete;

    // Opens the partial of target for an upload of size bytes by owner
    // (creating it, or starting it again when it was for another size or
    // another owner, or resume is false) and locks it against a second
    // upload of the same file. held() then tells what it already holds.
    StorageError Open(const RemotePath& target, int64_t size, const PartialOwner& owner,
                      bool resume = true);
    int64_t held() const { return held_; }
    int64_t size() const { return size_; }

    // Appends data at held().
    StorageError Append(const char* data, size_t length);
    // Before count bytes arrive at held(): their disk blocks, allocated
    // ahead (those left unfilled go back when the partial closes).
    void Prepare(size_t count);
    // For data written at held() by others (spliced from the socket): the
    // partial's descriptor, and the bytes that were written there.
    int Handle() const { return lock_.fd(); }
    void Appended(size_t length);
    // Writes the record of what is held, so a later upload resumes there.
    bool SaveRecord();
    // Cuts the file to its size and renames it over the target, in the
    // folder that the target's path names at this moment.
    StorageError Commit();
    void Close();

private:
    // Opens or creates the partial and takes its lock; status: the file's,
    // read under the lock.
    StorageError OpenLocked(struct stat& status);
    // Sets aside the disk space the upload still needs, against the free
    // space less what other running uploads still need; the reservation
    // then follows the data that arrives.
    StorageError Reserve();
    // What the upload still needs beyond the blocks it holds.
    int64_t StillNeeded() const;

    RADOZEZ::UniqueFd parent_;
    PartialLock lock_;
    std::string partialName_;
    std::string targetName_;
    RemotePath target_;
    PartialOwner owner_;
    int64_t size_ = 0;
    int64_t held_ = 0;
    bool committed_ = false;
    dev_t device_ = 0;
    UploadReservations& reservations_;
    UploadReservations::Hold reservation_;
    // The file may hold more than held_ bytes (a record, an older partial):
    // the commit must cut it.
    bool longer_ = false;
    RADOZEZ::BlocksAhead ahead_;
};

}  // namespace VELK_Server
