#include "storage/PartialRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/CharacterSets.h"
#include "platform/UniqueFd.h"
#include "storage/FileOps.h"
#include "storage/PartialLock.h"
#include "storage/Tree.h"

namespace VELK_Server {

PartialRemoval RemovePartialOf(const RemotePath& target, const PartialOwner& owner,
                               std::string& why) {
    const std::string where = RADOZEZ::WideToUtf8(target.text) + ": ";
    if (target.IsRoot()) return PartialRemoval::kNone;
    const RADOZEZ::UniqueFd parent(OpenParentFolder(target));
    if (!parent.valid()) return PartialRemoval::kNone;
    const std::string name = PartialName(target.Name());
    bool busy = false;
    PartialLock partial;
    if (!OpenLockedPartial(parent.get(), name, partial, busy)) {
        if (!busy) return PartialRemoval::kNone;
        why = where + "an upload of this file is in progress";
        return PartialRemoval::kInProgress;
    }
    PartialRecord record;
    // Another user's partial is not theirs to see.
    if (ReadPartialRecord(partial.fd(), record) && !(record.owner.user == owner.user))
        return PartialRemoval::kNone;
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
        why = where + FailureText(errno);
        return PartialRemoval::kFailed;
    }
    return PartialRemoval::kRemoved;
}

int64_t HeldFor(const RemotePath& target, const PartialOwner& owner) {
    if (target.IsRoot()) return 0;
    const RADOZEZ::UniqueFd parent(OpenParentFolder(target));
    if (!parent.valid()) return 0;
    const std::string name = PartialName(target.Name());
    RADOZEZ::UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    // The record is written when an upload lets go: waiting for the lock
    // reads what the upload that was just cut left.
    PartialLock partial;
    if (!partial.Take(std::move(fd), kPartialLockWait)) return -1;
    PartialRecord record;
    if (NameLeadsTo(parent.get(), name, partial.fd()) && ReadPartialRecord(partial.fd(), record) &&
        record.owner == owner)
        return record.held;
    return 0;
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
            if (fd.valid() && ReadPartialRecord(fd.get(), record)) total += record.held;
        },
        error);
    return total;
}

}  // namespace VELK_Server
