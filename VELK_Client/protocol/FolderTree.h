// The folder-tree document of a batch mk, which both ends read and write:
// <FolderArgument name="D:\full\path"> with nested <Folder name="..."/>
// children, each parent before its children.
#pragma once

#include <string>

namespace VELK {

constexpr wchar_t kFolderTreeRoot[] = L"FolderArgument";
constexpr wchar_t kFolderTreeName[] = L"name";

// The document that makes one folder (and the folders above it):
// <FolderArgument name="FOLDER"/>, the name escaped for XML.
std::wstring FolderTreeDocument(const std::wstring& folder);

}  // namespace VELK
