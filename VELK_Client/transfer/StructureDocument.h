// The remote structure document of a folder download comes from the server,
// a peer that is not trusted: every path and name in it is checked before
// anything is created from it, so that nothing can be made or written
// outside the local target folder.
#pragma once

#include <string>

namespace RADOZEZ {
class UQXmlDocument;
class UQXmlNode;
}  // namespace RADOZEZ

namespace VELK {

// Selections of the download (folders without folder children, files).
constexpr wchar_t kLeafFolders[] = L"//*[@type='0' and (count(*)=0 or count(*[@type='0'])=0 )]";
constexpr wchar_t kFileEntries[] = L"//*[@type='1']";

// Empty when the document may be used for remoteFolder; otherwise why not.
// Refused: a root whose path does not name remoteFolder (the worker cuts by
// it); a folder or file entry without a path, or whose path is not
// remoteFolder or below it; a part below remoteFolder with an empty, "." or
// ".." component ('/' counts as a separator too: it is one locally); a name
// that is not one plain component. Letter case and trailing backslashes of
// the folder do not count (Windows paths).
std::wstring CheckStructureDocument(RADOZEZ::UQXmlDocument& document,
                                    const std::wstring& remoteFolder);

// Drops every IsFinished the server may have written (the worker fetches
// every element marked "0", whatever its type), then marks the file entries
// by the marking rule.
void MarkStructureDocument(RADOZEZ::UQXmlDocument& document, long finishedEntries);

// True when element is a folder entry ("0") that may be fetched file by file
// into a local folder: it and every entry reached below it through folder
// entries have plain names, and every child is a folder or a file entry.
bool IsFetchableFolderElement(const RADOZEZ::UQXmlNode& element);

// One plain path component: not empty, no '/' or '\', not "." or "..".
bool IsPlainName(const std::wstring& name);

}  // namespace VELK
