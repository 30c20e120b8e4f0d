// Server-side changes to the disks: folders made (with their parents),
// recursive removal, deletion, renaming within a folder, and copies of
// files and folders. Every operation works on descriptors obtained inside
// the disk and on single names below them, so no step can leave the disk.
// Failures come back as a StorageError (never naming a local path).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/UniqueFd.h"
#include "storage/Disks.h"
#include "storage/StorageError.h"

namespace VELK_Server {

// Creates the folder and its missing parents; an existing folder is fine.
StorageError MakeFolders(const RemotePath& folder);
// Removes a folder with everything in it (links are removed, never
// followed). A disk's root folder is refused.
StorageError RemoveFolder(const RemotePath& folder);
// Deletes a file (or a link); folders are refused.
StorageError DeleteFile(const RemotePath& file);
// Renames within the same folder; newName is a name, not a path. An
// existing entry of that name is never replaced.
StorageError RenameEntry(const RemotePath& source, const std::wstring& newName);
// Moves to a full path in the same disk (another folder, maybe another
// name) in one rename that never replaces an entry.
StorageError MoveEntry(const RemotePath& source, const RemotePath& target);
// Copies a file. When to names an existing folder the copy goes into it
// under the source's name; otherwise to is the new file's path (its folder
// must exist) and an existing file there is replaced.
StorageError CopyFile(const RemotePath& source, const RemotePath& to);
// Copies a folder tree. When to names an existing folder the copy goes
// into it under the source's name; otherwise to is created as the copy
// (its parent must exist). Files already there are replaced.
StorageError CopyFolder(const RemotePath& source, const RemotePath& to);

// Helpers shared with uploads.
// The folder that holds path, opened for *at calls; invalid with errno.
RADOZEZ::UniqueFd OpenParentFolder(const RemotePath& path);
// A regular file opened for reading (links followed inside the disk);
// invalid with error (EISDIR for a folder, EINVAL for anything else not a
// file); status, when given, gets the file's.
RADOZEZ::UniqueFd OpenRegularForReading(const RemotePath& path, StorageError& error,
                                        struct stat* status = nullptr);
// A fresh hidden name for a file being written beside its target.
std::string TemporaryName(const char* kind);

}  // namespace VELK_Server
