#include "storage/UploadPartial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/CharacterSets.h"
#include "storage/FileOps.h"

namespace VELK_Server {

UploadPartial::~UploadPartial() { Close(); }

bool UploadPartial::OpenLocked(std::string& why, struct stat& status) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // An upload that held the lock may have committed the file under the
    // target's name, or removed it, before letting go: the locked file then
    // is no partial any more, and the name is tried again.
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        RADOZEZ::UniqueFd fd(::openat(parent_.get(), partialName_.c_str(), kFlags | O_EXCL, 0644));
        if (!fd.valid() && errno == EEXIST) fd.Reset(::openat(parent_.get(), partialName_.c_str(), kFlags, 0644));
        if (!fd.valid()) {
            if (errno == ENOENT) continue;  // removed between the two opens
            why = FailureText(errno);
            return false;
        }
        if (!lock_.Take(std::move(fd), kPartialLockWait)) {
            why = "another upload of this file is in progress";
            return false;
        }
        // Read under the lock: no other upload changes the file since.
        if (::fstat(lock_.fd(), &status) != 0 || !S_ISREG(status.st_mode)) {
            why = "the upload's partial file is not a regular file";
            lock_.Close();
            return false;
        }
        if (NameLeadsToFile(parent_.get(), partialName_, status)) return true;
        lock_.Close();
    }
    why = "another upload of this file is in progress";
    return false;
}

bool UploadPartial::Open(const RemotePath& target, int64_t size, const PartialOwner& owner,
                         std::string& why) {
    Close();
    const std::string where = RADOZEZ::WideToUtf8(target.text) + ": ";
    if (target.IsRoot()) {
        why = where + "a disk's root is not a file";
        return false;
    }
    parent_ = OpenParentFolder(target);
    if (!parent_.valid()) {
        why = where + (errno == ENOENT ? std::string("its folder does not exist")
                                       : FailureText(errno));
        return false;
    }
    targetName_ = target.Name();
    target_ = target;
    struct stat status {};
    if (::fstatat(parent_.get(), targetName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
        why = where + "a folder of that name is in the way";
        Close();
        return false;
    }
    partialName_ = PartialName(targetName_);
    if (!OpenLocked(why, status)) {
        why = where + why;
        Close();
        return false;
    }
    owner_ = owner;
    size_ = size;
    held_ = 0;
    // Data of another sender, or for another file, holds nothing for this
    // upload; it is started again in the same (locked) file. An empty
    // file (a new partial) holds no record.
    PartialRecord record;
    if (status.st_size != 0 && ReadPartialRecord(lock_.fd(), record) && record.size == size &&
        record.owner == owner)
        held_ = record.held;
    if (held_ == 0 && status.st_size != 0 && ::ftruncate(lock_.fd(), 0) != 0) {
        why = where + FailureText(errno);
        Close();
        return false;
    }
    longer_ = held_ != 0;
    device_ = status.st_dev;
    if (!Reserve(why)) {
        why = where + why;
        Close();
        return false;
    }
    return true;
}

bool UploadPartial::Reserve(std::string& why) {
    const int64_t need = size_ - held_ + static_cast<int64_t>(kPartialRecordSize);
    struct statvfs space {};
    if (::fstatvfs(lock_.fd(), &space) != 0) return true;  // the writes will tell
    const auto free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
    int64_t othersNeed = 0;
    if (!reservations_.Reserve(device_, free, need, reservation_, othersNeed)) {
        why = "not enough free space on the disk";
        if (othersNeed > 0)
            why += " (uploads in progress still need " + std::to_string(othersNeed) + " bytes)";
        return false;
    }
    return true;
}

int64_t UploadPartial::StillNeeded() const {
    return std::max<int64_t>(0, size_ - std::max(held_, ahead_.allocatedEnd()));
}

void UploadPartial::Prepare(size_t count) {
    ahead_.Prepare(lock_.fd(), held_, count, size_);
    // Allocated blocks are off the free space already: no longer reserved.
    reservation_.Update(StillNeeded(), 0);
}

void UploadPartial::Appended(size_t length) {
    held_ += static_cast<int64_t>(length);
    reservation_.Update(StillNeeded(), static_cast<int64_t>(length));
}

bool UploadPartial::Append(const char* data, size_t length, int& error) {
    if (!WriteAllAt(lock_.fd(), data, length, held_)) {
        error = errno;
        return false;
    }
    Appended(length);
    return true;
}

bool UploadPartial::SaveRecord() {
    if (!lock_.locked() || committed_) return false;
    longer_ = true;
    return WritePartialRecord(lock_.fd(), PartialRecord{size_, held_, owner_});
}

bool UploadPartial::Commit(std::string& why) {
    const std::string where = RADOZEZ::WideToUtf8(target_.text) + ": ";
    if (held_ != size_) {
        why = where + "the upload is not complete";
        return false;
    }
    // A partial that never held more than its data needs no cut.
    if (longer_ && ::ftruncate(lock_.fd(), static_cast<off_t>(size_)) != 0) {
        why = where + FailureText(errno);
        return false;
    }
    // The file goes where the client was granted it: the folder its path
    // names now, not the one the partial was opened in (it may have been
    // moved meanwhile, and the partial with it).
    const RADOZEZ::UniqueFd folder(OpenParentFolder(target_));
    if (!folder.valid()) {
        why = where + (errno == ENOENT ? std::string("its folder was moved or removed during the upload")
                                       : FailureText(errno));
        return false;
    }
    if (::renameat(parent_.get(), partialName_.c_str(), folder.get(), targetName_.c_str()) != 0) {
        why = where + FailureText(errno);
        return false;
    }
    committed_ = true;
    reservation_.Release();
    // An upload waiting for this partial sees at once that it is gone.
    lock_.Unlock();
    return true;
}

void UploadPartial::Close() {
    reservation_.Release();
    if (lock_.locked() && !committed_) {
        // Only data worth resuming is kept, and only the blocks it fills.
        if (held_ > 0) {
            SaveRecord();
            ahead_.Release(lock_.fd(), held_);
        } else {
            ::unlinkat(parent_.get(), partialName_.c_str(), 0);
        }
    }
    lock_.Close();
    ahead_.Release(-1, 0);
    committed_ = false;
    parent_.Reset();
}

}  // namespace VELK_Server
