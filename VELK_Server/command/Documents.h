// The XML documents the server writes and reads: listings (dir, listFile,
// listdisk), the remote structure document of a folder download, and the
// folder-tree document of a batch mk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/FrameCodec.h"
#include "storage/Disks.h"
#include "storage/Tree.h"
#include "users/DiskRights.h"

namespace VELK_Server {

// "2024-05-01T12:34:56Z"
std::string IsoTime(const timespec& when);

// <listing kind="disks"><entry name="D:" type="disk" letter="D" size=".."
// free=".." total=".." modified=".." path="D:"/>...</listing>
// Only the disks that rights open; each entry says "rw" or "ro" in access.
std::wstring DiskListing(const DiskTable& disks, const DiskRights& rights);
// <listing kind="folders"|"files" path="D:\x"><entry name=".." type="folder"|"file"
// size=".." modified=".." path="D:\x\.."/>...</listing>
std::wstring FolderListing(const RemotePath& folder, const std::vector<EntryInfo>& entries,
                           bool files);

// The largest answer the server sends, as UTF-16 bytes on the wire (the
// same as its largest request); well within what the library accepts.
constexpr int64_t kMaxAnswerPayload = int64_t{64} * 1024 * 1024;
static_assert(kMaxAnswerPayload <= VELK::kMaxFramePayload);

// The remote structure document of a folder: typed elements (type "0"
// Folder, type "1" File) with path and name, nested as on the disk; the
// root is the folder itself and also carries total_size, file_count and
// the data port. The text is written directly, the same as the document
// tree's serialisation of those elements.
class StructureDocument {
public:
    // Reads the tree below folder. False with errno-style error; EFBIG
    // when the document would be larger than kMaxAnswerPayload (the walk
    // stops there, so no more memory than that is spent).
    bool Read(const RemotePath& folder, int& error);
    // The whole text with the port, granted after the tree was read; the
    // document is spent.
    std::wstring TakeText(uint16_t port);

private:
    std::string text_;  // UTF-8; the root's last attributes go in at rootEnd_
    size_t rootEnd_ = 0;
    int64_t total_ = 0;
    int64_t files_ = 0;
};

// Whether text (an XML document) has at most limit element start tags; a
// cheap count before the parse, which would spend memory on each element.
bool ElementsAtMost(const std::wstring& text, size_t limit);

// Folders a batch mk may create at once (the document's root included).
constexpr size_t kMaxTreeFolders = 100000;

// The folders a folder-tree document asks for, each parent before its
// children: the root FolderArgument's name (a full remote path), then the
// nested Folder names below it. False with the reason.
bool ParseFolderTree(const DiskTable& disks, const std::wstring& text,
                     std::vector<RemotePath>& folders, std::string& why);

}  // namespace VELK_Server
