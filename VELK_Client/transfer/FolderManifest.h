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
// fileParent. Hidden entries (a leading dot) and anything that is neither a
// regular file nor a folder are skipped; links to folders are walked once.
// 0, or -1 when folder cannot be opened as a directory (errno set).
int BuildFolderManifest(std::wstring folder, RADOZEZ::UQXmlNode folderParent,
                        RADOZEZ::UQXmlNode& fileParent);

// IsFinished "1" for the first finishedEntries entries, "0" for the rest.
void MarkChildren(RADOZEZ::UQXmlNode& parent, long finishedEntries);
void MarkNodes(const RADOZEZ::UQXmlNodeList& nodes, long finishedEntries);

enum class PathSide { kLocal, kRemote };
// The top folder's own name and everything below it, cut from path by the
// rule of the side the path comes from. Throws std::out_of_range when the
// cut lies beyond the path.
std::wstring RelativePart(const std::wstring& topFolder, const std::wstring& path, PathSide side);
// The matching path on the other side: the other side's folder joined with
// the relative part (separators turned to the other side's).
std::wstring MapToOtherSide(const std::wstring& topFolder, const std::wstring& path,
                            PathSide from, const std::wstring& otherFolder);

}  // namespace VELK
