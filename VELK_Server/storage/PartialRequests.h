// What the protocol may ask about the unfinished upload of a target: what
// it holds for the asking login, its removal, and what the partials of a
// folder hold together.
#pragma once

#include <cstdint>
#include <string>

#include "storage/Disks.h"
#include "storage/PartialRecord.h"
#include "storage/StorageError.h"

namespace VELK_Server {

// Removing the partial of a target through the protocol: allowed to the
// user who sent its data (whatever the session text), and to anyone when it
// names no sender (a record of the first version, no record). removed
// tells whether there was one to remove; an upload that writes it is
// refused.
StorageError RemovePartialOf(const RemotePath& target, const PartialOwner& owner, bool& removed);

// What the partial of target holds for an upload by owner (the same user
// and session text), whatever size it was announced with: 0 when there is
// none or it holds another sender's data. Refused while an upload writes it.
StorageError HeldFor(const RemotePath& target, const PartialOwner& owner, int64_t& held);

// Bytes that the partials directly inside an open folder hold, by their
// records.
int64_t HeldByPartials(int dirFd);

}  // namespace VELK_Server
