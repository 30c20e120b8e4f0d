// Path helpers. Remote paths are Windows paths: only the backslash
// separates their components. Local paths are this machine's paths and may
// use '/' and '\' alike; local joins insert '/'.
#pragma once

#include <cstdint>
#include <string>

namespace RADOZEZ {

// Remote (backslash) rules. Failures: SetErrorNumber(22) and empty text.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
// A text without any backslash (after trailing ones are dropped) is its own
// name.
std::wstring GetFileName(const std::wstring& path);
std::wstring GetParentFolder(const std::wstring& path);

// Local rules: '/' and '\' both separate; joins insert '/'.
bool IsLocalSeparator(wchar_t c);
std::wstring LocalJoinPath(const std::wstring& folder, const std::wstring& name);
std::wstring LocalGetFileName(const std::wstring& path);
std::wstring LocalGetParentFolder(const std::wstring& path);
// Absolute, without trailing separators and "." components, so that "." or
// "dir/" name a tree by its real name. Empty on failure (errno set).
std::wstring NormaliseLocalFolder(const std::wstring& path);

// Creates a local folder and its missing parents (climbing with the local
// parent rule). 0 when the folder exists afterwards, -1 otherwise with the
// reason in CurrentErrorNumber().
int CreateFolderChain(const std::wstring& path);
// Size of a local file, or -1.
int64_t GetLocalFileSize(const std::wstring& path);

}  // namespace RADOZEZ
