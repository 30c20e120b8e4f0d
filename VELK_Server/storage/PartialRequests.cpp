/*
 * Finds a target's partial beside it in the parent folder and answers from the record at its end.
 * Removal and the query for one owner take the partial's lock first and refuse while an upload
 * keeps it; the folder's sum reads the records without locking. The root, a missing parent folder
 * and a missing partial are no errors: the result is success with nothing removed or held.
 */
#include "storage/PartialRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/UniqueFd.h"
#include "storage/FileOps.h"
#include "storage/PartialLock.h"
#include "storage/Tree.h"

namespace VELK_Server {

namespace {

StorageError InProgress(const RemotePath& target) {
    return StorageError::Refused(target, "an upload of this file is in progress");
}

}  // namespace

StorageError RemovePartialOf(const RemotePath& target, const PartialOwner& owner, bool& removed) {
    removed = false;
    if (target.IsRoot()) return {};
    const RADOZEZ::UniqueFd parent(OpenParentFolder(target));
    if (!parent.valid()) return {};
    const std::string name = PartialName(target.Name());
    bool busy = false;
    PartialLock partial;
    // False with busy set means the lock is held elsewhere; false without it means there is
    // nothing to remove, which is success.
    if (!OpenLockedPartial(parent.get(), name, partial, busy)) return busy ? InProgress(target) : StorageError{};
    PartialRecord record;
    // Another user's partial is not theirs to see.
    if (ReadPartialRecord(partial.fd(), record) && !(record.owner.user == owner.user)) return {};
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return StorageError::Failed(target, errno);
    removed = true;
    return {};
}

StorageError HeldFor(const RemotePath& target, const PartialOwner& owner, int64_t& held) {
    held = 0;
    if (target.IsRoot()) return {};
    const RADOZEZ::UniqueFd parent(OpenParentFolder(target));
    if (!parent.valid()) return {};
    const std::string name = PartialName(target.Name());
    // O_NONBLOCK keeps a FIFO of this name from blocking the open before the regular-file check
    // can reject it.
    RADOZEZ::UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    // The record is written when an upload lets go: waiting for the lock
    // reads what the upload that was just cut left.
    PartialLock partial;
    if (!partial.Take(std::move(fd), kPartialLockWait)) return InProgress(target);
    PartialRecord record;
    // The name may have been moved or replaced during the wait, so it must still lead to the
    // locked file for the record to count.
    if (NameLeadsTo(parent.get(), name, partial.fd()) && ReadPartialRecord(partial.fd(), record) &&
        record.owner == owner)
        held = record.held;
    return {};
}

int64_t HeldByPartials(int dirFd) {
    int64_t total = 0;
    int error = 0;
    ForEachName(
        dirFd,
        [&](const std::string& name) {
            if (!IsPartialName(name)) return;
            const RADOZEZ::UniqueFd fd(
                ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            PartialRecord record;
            // Partials without a readable record add nothing: 300 held, 500 held and one
            // unreadable give 800.
            if (fd.valid() && ReadPartialRecord(fd.get(), record)) total += record.held;
        },
        error);
    return total;
}

}  // namespace VELK_Server
