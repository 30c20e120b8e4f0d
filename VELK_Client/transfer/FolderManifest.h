// Folder documents: the walk that builds the folder-tree and file-list
// documents of an upload, the marking of finished entries and the relative
// path rule.
#pragma once

#include <string>

#include "xml/UQXmlNode.h"

namespace RADOZEZ {
class UQXmlNodeList;
}

namespace VELK {

// Walks folder (local) depth first, iteratively: Folder elements under
// folderParent, File elements (name, path) under fileParent, total_size on
// fileParent. A path is the folder with one trailing separator dropped, '/',
// and the entry's name (below: the same rule per level). Names that begin
// with a dot are ordinary entries. Anything that is neither a regular file nor a folder
// (FIFO, socket, device, a link whose target is missing) are skipped. Links
// to folders are walked like folders, except a link to a folder that is being
// walked (same device and inode as one above it): that one closes a cycle and
// is skipped, so a cycle is walked once. A subfolder whose listing is denied
// counts as empty (its Folder element stays).
//
// 0 when the walk finished. -1 when folder cannot be opened as a directory
// or the walk cannot go on (errno set; refusal left empty), or when names
// were found that cannot travel in the documents (invalid UTF-8, characters
// XML cannot carry, a backslash, which separates remote components): errno
// is then EILSEQ and, when refusal is given, it receives a message naming
// them. Either way the documents are then incomplete and must not be sent.
int BuildFolderManifest(std::wstring folder, RADOZEZ::UQXmlNode folderParent,
                        RADOZEZ::UQXmlNode& fileParent, std::wstring* refusal = nullptr);

// IsFinished "1" for the first finishedEntries entries, "0" for the rest.
void MarkChildren(RADOZEZ::UQXmlNode& parent, long finishedEntries);
void MarkNodes(const RADOZEZ::UQXmlNodeList& nodes, long finishedEntries);

enum class PathSide { kLocal, kRemote };
// The top folder's own name and everything below it, cut from path by the
// rule of the side the path comes from. Throws std::out_of_range when the
// cut lies beyond the path.
std::wstring RelativePart(const std::wstring& topFolder, const std::wstring& path, PathSide side);
// The matching path on the other side: the other side's folder joined with
// the relative part (separators turned to the other side's: '\' towards the
// remote side, '/' towards the local one). Empty (error number 22) when the
// relative part or otherFolder is empty.
std::wstring MapToOtherSide(const std::wstring& topFolder, const std::wstring& path, PathSide from,
                            const std::wstring& otherFolder);

// True when text can stand in an XML 1.0 attribute (every character is an
// XML Char; no lone surrogate).
bool IsXmlText(const std::wstring& text);

}  // namespace VELK
