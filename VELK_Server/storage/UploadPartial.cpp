#include "storage/UploadPartial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "storage/FileOps.h"

namespace VELK_Server {

UploadPartial::~UploadPartial() { Close(); }

StorageError UploadPartial::OpenLocked(struct stat& status) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    const StorageError busy = StorageError::Refused(target_, "another upload of this file is in progress");
    // An upload that held the lock may have committed the file under the
    // target's name, or removed it, before letting go: the locked file then
    // is no partial any more, and the name is tried again.
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        RADOZEZ::UniqueFd fd(::openat(parent_.get(), partialName_.c_str(), kFlags | O_EXCL, 0644));
        const bool made = fd.valid();
        if (!fd.valid() && errno == EEXIST) fd.Reset(::openat(parent_.get(), partialName_.c_str(), kFlags, 0644));
        if (!fd.valid()) {
            if (errno == ENOENT) continue;  // removed between the two opens
            return StorageError::Failed(target_, errno);
        }
        if (!lock_.Take(std::move(fd), kPartialLockWait, &status)) return busy;
        // Read under the lock: no other upload changes the file since. A
        // file this open made is read already: an upload writes only under
        // the lock, and this one took it first.
        if ((!made && ::fstat(lock_.fd(), &status) != 0) || !S_ISREG(status.st_mode)) {
            lock_.Close();
            return StorageError::Refused(target_, "the upload's partial file is not a regular file");
        }
        if (NameLeadsToFile(parent_.get(), partialName_, status)) return {};
        lock_.Close();
    }
    return busy;
}

StorageError UploadPartial::Open(const RemotePath& target, int64_t size, const PartialOwner& owner,
                                 bool resume) {
    Close();
    if (target.IsRoot()) return StorageError::Refused(target, "a disk's root is not a file");
    parent_ = OpenParentFolder(target);
    if (!parent_.valid()) {
        if (errno == ENOENT) return StorageError::Refused(target, "its folder does not exist");
        return StorageError::Failed(target, errno);
    }
    targetName_ = target.Name();
    target_ = target;
    struct stat status {};
    if (::fstatat(parent_.get(), targetName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
        Close();
        return StorageError::Refused(target, "a folder of that name is in the way");
    }
    partialName_ = PartialName(targetName_);
    StorageError failed = OpenLocked(status);
    if (failed) {
        Close();
        return failed;
    }
    owner_ = owner;
    size_ = size;
    held_ = 0;
    // Data of another sender, or for another file, holds nothing for this
    // upload; it is started again in the same (locked) file. An empty
    // file (a new partial) holds no record.
    PartialRecord record;
    if (resume && status.st_size != 0 && ReadPartialRecord(lock_.fd(), record) && record.size == size &&
        record.owner == owner)
        held_ = record.held;
    if (held_ == 0 && status.st_size != 0 && ::ftruncate(lock_.fd(), 0) != 0) {
        failed = StorageError::Failed(target, errno);
        Close();
        return failed;
    }
    longer_ = held_ != 0;
    device_ = status.st_dev;
    if ((failed = Reserve())) Close();
    return failed;
}

StorageError UploadPartial::Reserve() {
    const int64_t need = size_ - held_ + static_cast<int64_t>(kPartialRecordSize);
    struct statvfs space {};
    if (::fstatvfs(lock_.fd(), &space) != 0) return {};  // the writes will tell
    const auto free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
    int64_t othersNeed = 0;
    if (reservations_.Reserve(device_, free, need, reservation_, othersNeed)) return {};
    std::string why = "not enough free space on the disk";
    if (othersNeed > 0)
        why += " (uploads in progress still need " + std::to_string(othersNeed) + " bytes)";
    return StorageError::Refused(target_, why);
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

StorageError UploadPartial::Append(const char* data, size_t length) {
    if (!WriteAllAt(lock_.fd(), data, length, held_)) return StorageError::Failed(target_, errno);
    Appended(length);
    return {};
}

bool UploadPartial::SaveRecord() {
    if (!lock_.locked() || committed_) return false;
    longer_ = true;
    return WritePartialRecord(lock_.fd(), PartialRecord{size_, held_, owner_});
}

StorageError UploadPartial::Commit() {
    if (held_ != size_) return StorageError::Refused(target_, "the upload is not complete");
    // A partial that never held more than its data needs no cut.
    if (longer_ && ::ftruncate(lock_.fd(), static_cast<off_t>(size_)) != 0)
        return StorageError::Failed(target_, errno);
    // The file goes where the client was granted it: the folder its path
    // names now, not the one the partial was opened in (it may have been
    // moved meanwhile, and the partial with it).
    const RADOZEZ::UniqueFd folder(OpenParentFolder(target_));
    if (!folder.valid()) {
        if (errno == ENOENT)
            return StorageError::Refused(target_, "its folder was moved or removed during the upload");
        return StorageError::Failed(target_, errno);
    }
    if (::renameat(parent_.get(), partialName_.c_str(), folder.get(), targetName_.c_str()) != 0)
        return StorageError::Failed(target_, errno);
    committed_ = true;
    reservation_.Release();
    // An upload waiting for this partial sees at once that it is gone; the
    // file is done with, and its close lets the lock go.
    lock_.Close();
    return {};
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
