/*
 * Splits, joins and normalises path texts in two families, and creates local folders. The remote
 * functions know only the backslash as separator, while the local ones accept both slashes and
 * join with a forward slash. Most functions answer unusable input with an empty text and the
 * invalid-argument number. CreateFolderChain relies on LocalGetParentFolder to climb towards a
 * folder that exists.
 */
#include "support/Paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/CharacterSets.h"

namespace RADOZEZ {

namespace {

// A forward slash is an ordinary character in a remote path, so GetFileName takes "b/c" as the
// name in "a\b/c".
bool IsRemoteSeparator(wchar_t c) { return c == L'\\'; }

template <class IsSeparator>
void TrimTrailing(std::wstring& text, IsSeparator isSeparator) {
    while (!text.empty() && isSeparator(text.back())) text.pop_back();
}

template <class IsSeparator>
size_t FindLastSeparator(const std::wstring& text, IsSeparator isSeparator) {
    // The index runs one above the character it tests, so the unsigned counter stops at 0 without
    // wrapping and an empty text falls through to npos.
    for (size_t i = text.size(); i > 0; --i) {
        if (isSeparator(text[i - 1])) return i - 1;
    }
    return std::wstring::npos;
}

std::wstring Fail22() {
    SetErrorNumber(ErrorCode::kInvalidArgument);
    return std::wstring();
}

// Trailing separators go first, so "a\b\" yields "b" and not an empty name. A path made only of
// separators has no name and fails.
template <class IsSeparator>
std::wstring FileNameOf(const std::wstring& path, IsSeparator isSeparator) {
    if (path.empty()) return Fail22();
    std::wstring copy = path;
    TrimTrailing(copy, isSeparator);
    if (copy.empty()) return Fail22();
    const size_t last = FindLastSeparator(copy, isSeparator);
    // A text without a separator is its own name.
    if (last == std::wstring::npos) return copy;
    return copy.substr(last + 1);
}

}  // namespace

// Trims the separators on both sides of the seam, so "a\" and "\b" give "a\b" with exactly one
// between them. Separators elsewhere in either text stay as they are.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || name.empty()) return Fail22();
    std::wstring head = folder;
    TrimTrailing(head, IsRemoteSeparator);
    if (head.empty()) return Fail22();
    size_t start = 0;
    while (start < name.size() && IsRemoteSeparator(name[start])) ++start;
    if (start == name.size()) return Fail22();
    return head + L'\\' + name.substr(start);
}

std::wstring GetFileName(const std::wstring& path) { return FileNameOf(path, IsRemoteSeparator); }

std::wstring GetParentFolder(const std::wstring& path) {
    std::wstring copy = path;
    TrimTrailing(copy, IsRemoteSeparator);
    const size_t last = FindLastSeparator(copy, IsRemoteSeparator);
    // An empty result here means that there is no parent, and unlike Fail22 it leaves the error
    // number alone.
    if (last == std::wstring::npos) return std::wstring();
    return copy.substr(0, last);
}

bool IsLocalSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::wstring LocalJoinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || name.empty()) return Fail22();
    std::wstring head = folder;
    TrimTrailing(head, IsLocalSeparator);
    size_t start = 0;
    while (start < name.size() && IsLocalSeparator(name[start])) ++start;
    if (start == name.size()) return Fail22();
    // A folder made only of separators is the root here, not a failure.
    return head + L'/' + name.substr(start);
}

std::wstring LocalGetFileName(const std::wstring& path) {
    return FileNameOf(path, IsLocalSeparator);
}

std::wstring LocalGetParentFolder(const std::wstring& path) {
    std::wstring copy = path;
    TrimTrailing(copy, IsLocalSeparator);
    const size_t last = FindLastSeparator(copy, IsLocalSeparator);
    if (last == std::wstring::npos) return std::wstring();
    // The parent of a name directly below the root is the root.
    if (last == 0) return L"/";
    std::wstring parent = copy.substr(0, last);
    TrimTrailing(parent, IsLocalSeparator);
    // Repeated separators can leave nothing: "//a" is cut to "/", which trims to an empty text, so
    // the root is returned.
    return parent.empty() ? std::wstring(L"/") : parent;
}

std::wstring NormaliseLocalFolder(const std::wstring& path) {
    if (path.empty()) return Fail22();
    std::wstring absolute = path;
    if (!IsLocalSeparator(path.front())) {
        std::vector<char> buffer(4096);
        while (!::getcwd(buffer.data(), buffer.size())) {
            // The buffer doubles from 4096 bytes while the folder's name does not fit. The last
            // attempt is made with 2 MiB.
            if (errno != ERANGE || buffer.size() > (1u << 20)) {
                SetErrorNumber(errno);
                return std::wstring();
            }
            buffer.resize(buffer.size() * 2);
        }
        absolute = Utf8ToWide(buffer.data()) + L'/' + path;
    }
    // Components by name: "." and empty ones go; ".." takes back the one
    // before it (without touching the disk, so the folder need not exist).
    std::vector<std::wstring> parts;
    size_t position = 0;
    // The bound includes the text's end, where substr gives an empty part that is dropped. As an
    // example, "/a/./b/../c/" becomes "/a/c".
    while (position <= absolute.size()) {
        size_t end = position;
        while (end < absolute.size() && !IsLocalSeparator(absolute[end])) ++end;
        std::wstring part = absolute.substr(position, end - position);
        if (part == L"..") {
            // With nothing left to take back, ".." is ignored, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(std::move(part));
        }
        position = end + 1;
    }
    if (parts.empty()) return L"/";
    std::wstring result;
    for (const auto& part : parts) result += L'/' + part;
    return result;
}

// Tries the deepest folder first and climbs only when its parent is missing. For "/a/b/c" with
// only "/a" present, the first attempt finds no path, the recursive call creates "/a/b", and
// PlatformMkdir then creates "c". Returns 0 or -1.
int CreateFolderChain(const std::wstring& path) {
    if (path.empty()) {
        SetErrorNumber(ErrorCode::kInvalidArgument);
        return -1;
    }
    std::wstring copy = path;
    TrimTrailing(copy, IsLocalSeparator);
    if (copy.empty()) {
        SetErrorNumber(ErrorCode::kInvalidArgument);
        return -1;
    }
    switch (PlatformCreateDirectory(copy)) {
        case CreateDirectoryResult::kCreated:
        case CreateDirectoryResult::kAlreadyExists:
        // A refused creation also gives 0, so that result does not promise that the folder exists.
        case CreateDirectoryResult::kAccessDenied:
            return 0;
        // The only case that recurses. Each level drops one name, and a relative name without a
        // separator ends in an empty parent, which fails as an invalid argument.
        case CreateDirectoryResult::kPathNotFound:
            break;
        case CreateDirectoryResult::kOtherError:
            return -1;
    }
    // Another thread or process may create the parent meanwhile: an existing
    // parent is forgiven, an existing folder at this level is not.
    if (CreateFolderChain(LocalGetParentFolder(copy)) == -1 &&
        CurrentErrorNumber() != ErrorCode::kAlreadyExists) {
        return -1;
    }
    return PlatformMkdir(copy);
}

// An empty file gives 0, so only -1 means that the status could not be read.
int64_t GetLocalFileSize(const std::wstring& path) {
    LocalFileStatus status;
    if (!PlatformStat(path, status)) return -1;
    return status.size;
}

}  // namespace RADOZEZ
