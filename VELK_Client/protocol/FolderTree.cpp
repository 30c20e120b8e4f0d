#include "protocol/FolderTree.h"

#include "xml/XmlEscape.h"

namespace VELK {

std::wstring FolderTreeDocument(const std::wstring& folder) {
    return std::wstring(L"<") + kFolderTreeRoot + L" " + kFolderTreeName + L"=\"" + RADOZEZ::XmlEscaped(folder) +
           L"\"/>";
}

}  // namespace VELK
