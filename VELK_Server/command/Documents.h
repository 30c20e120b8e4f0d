// The XML documents the server writes and reads: listings (dir, listFile,
// listdisk), the remote structure document of a folder download, and the
// folder-tree document of a batch mk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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
// root is the folder itself and also carries total_size, file_count, the
// data port and the folder window its data connection offers (so that the
// client may send its first requests with its greeting). The text is
// written directly, the same as the document
// tree's serialisation of those elements.
class StructureDocument {
public:
    // Reads the tree below folder. False with errno-style error; EFBIG
    // when the document would be larger than kMaxAnswerPayload (the walk
    // stops there, so no more memory than that is spent).
    bool Read(const RemotePath& folder, int& error);
    // The whole text with the port, granted after the tree was read, and
    // the window offered on it; the document is spent.
    std::wstring TakeText(uint16_t port, int window);

private:
    std::string text_;  // UTF-8; the root's last attributes go in at rootEnd_
    size_t rootEnd_ = 0;
    int64_t total_ = 0;
    int64_t files_ = 0;
};

// What a document from a client may hold, checked by one pass over its text
// before the parse: the parse spends memory on each element, and libxml2
// compares each attribute with the element's earlier ones (the square of
// their count).
struct MarkupLimits {
    size_t elements;
    size_t attributesPerElement;
};
// The commands' elements carry a handful of attributes each.
constexpr size_t kMaxAttributesPerElement = 32;

enum class MarkupCheck {
    kWithin,
    kTooManyElements,
    kTooManyAttributes,
    // A document type declaration: its attribute defaults and entities
    // would cost the parse more than the text's own size.
    kDeclaration,
    // Markup that no parse would accept ("<" inside a tag).
    kNotWellFormed,
};
// Counts start tags (the text of comments, CDATA sections and processing
// instructions counts too: an upper bound) and the attributes of each.
MarkupCheck CheckMarkup(const std::wstring& text, const MarkupLimits& limits);
// The reason for a check other than kWithin, about what ("the request").
std::string MarkupRefusal(MarkupCheck check, const std::string& what, const MarkupLimits& limits);

// The attributes of a request in the one form the library writes:
// <?xml version="1.0" encoding="UTF-8"?>\n<request_command><command
// name="value" .../></request_command>\n, with plain names, values of
// characters that stand for themselves and the references of XmlEscape.h,
// each name once and at most kMaxAttributesPerElement of them. They are
// what the full parse reads from such a text; false for any other text
// (it takes the full parse).
using RequestAttributes = std::vector<std::pair<std::wstring, std::wstring>>;
bool ReadPlainRequest(std::wstring_view text, RequestAttributes& attributes);

// Folders a batch mk may create at once (the document's root included).
constexpr size_t kMaxTreeFolders = 100000;

// The folders a folder-tree document asks for, each parent before its
// children: the root FolderArgument's name (a full remote path), then the
// nested Folder names below it. False with the reason.
bool ParseFolderTree(const DiskTable& disks, const std::wstring& text,
                     std::vector<RemotePath>& folders, std::string& why);

}  // namespace VELK_Server
