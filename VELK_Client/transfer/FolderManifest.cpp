#include "transfer/FolderManifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/CharacterSets.h"
#include "support/Paths.h"
#include "support/RuntimeStrings.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNodeList.h"

namespace VELK {

using RADOZEZ::UQXmlNode;

namespace {

bool IsXmlChar(wchar_t c) {
    const auto v = static_cast<uint32_t>(c);
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
           (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

// A readable form of a name that may not be valid text: valid UTF-8 as it
// is, other bytes and characters XML cannot carry as \xNN.
std::wstring ShownName(const std::string& bytes) {
    std::wstring shown;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 0;
        if (length != 0 && i + length <= bytes.size() &&
            RADOZEZ::IsValidUtf8(std::string_view(bytes).substr(i, length))) {
            const std::wstring decoded = RADOZEZ::Utf8ToWide(bytes.substr(i, length));
            if (decoded.size() == 1 && IsXmlChar(decoded[0]) && decoded[0] >= 0x20) {
                shown += decoded;
                i += length;
                continue;
            }
        }
        for (size_t j = 0; j < (length == 0 ? 1 : length) && i < bytes.size(); ++j, ++i) {
            static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
            const auto b = static_cast<unsigned char>(bytes[i]);
            shown += L"\\x";
            shown += kHex[b >> 4];
            shown += kHex[b & 0xF];
        }
    }
    return shown;
}

// Why a name cannot travel in the documents, or null.
const wchar_t* NameProblem(const std::string& name) {
    if (!RADOZEZ::IsValidUtf8(name)) return L"not valid UTF-8";
    if (!IsXmlText(RADOZEZ::Utf8ToWide(name))) return L"a character XML cannot carry";
    // The remote side would split the name into folders.
    if (name.find('\\') != std::string::npos) return L"a backslash, which separates remote paths";
    return nullptr;
}

class RefusedNames {
public:
    void Add(const std::wstring& where, const std::string& name, const wchar_t* problem) {
        if (++count_ > kShown) return;
        if (!list_.empty()) list_ += L"; ";
        list_ += L"\"" + where + ShownName(name) + L"\" (" + problem + L")";
    }
    bool Empty() const { return count_ == 0; }
    std::wstring Message() const {
        std::wstring message = L"Local names that cannot be sent: " + list_;
        if (count_ > kShown) {
            message += L"; and " + RADOZEZ::NumberToWString(count_ - kShown) + L" more";
        }
        return message + L".";
    }

private:
    // Enough to find them; a tree full of bad names must not make a
    // message of megabytes.
    static constexpr unsigned long kShown = 10;
    unsigned long count_ = 0;
    std::wstring list_;
};

using FolderKey = std::pair<dev_t, ino_t>;

struct OpenFolder {
    DIR* dir;
    std::wstring prefix;  // the folder's path and one '/'
    FolderKey key;
};

// Closes what is still open when the walk ends early.
class FolderStack {
public:
    FolderStack() = default;
    FolderStack(const FolderStack&) = delete;
    FolderStack& operator=(const FolderStack&) = delete;
    ~FolderStack() {
        for (auto& open : folders) ::closedir(open.dir);
    }
    std::deque<OpenFolder> folders;
};

UQXmlNode NewElement(const UQXmlNode& inDocumentOf, const wchar_t* name) {
    UQXmlNode node =
        inDocumentOf.Owner() != nullptr ? inDocumentOf.Owner()->CreateNode(name) : UQXmlNode();
    if (node.IsNull()) {
        // libxml2 reports an allocation failure as a null node; a silently
        // missing element would send an incomplete tree.
        RADOZEZ::SetErrorNumber(ENOMEM);
        throw std::bad_alloc();
    }
    return node;
}

int Fail(int number) {
    RADOZEZ::SetErrorNumber(number);
    return -1;
}

// Listing denied, or the entry went away or changed between the status and
// the open: the folder counts as empty.
bool CountsAsEmpty(int number) {
    return number == EACCES || number == EPERM || number == ENOENT || number == ENOTDIR ||
           number == ELOOP;
}

}  // namespace

bool IsXmlText(const std::wstring& text) {
    for (const wchar_t c : text) {
        if (!IsXmlChar(c)) return false;
    }
    return true;
}

int BuildFolderManifest(std::wstring folder, UQXmlNode folderParent, UQXmlNode& fileParent,
                        std::wstring* refusal) {
    if (refusal != nullptr) refusal->clear();
    if (!IsXmlText(folder)) {
        if (refusal != nullptr) {
            *refusal = L"Local names that cannot be sent: \"" +
                       ShownName(RADOZEZ::WideToUtf8(folder)) +
                       L"\" (a character XML cannot carry).";
        }
        return Fail(EILSEQ);
    }
    const std::string native = RADOZEZ::NativePath(folder);
    if (RADOZEZ::NativePathTooLong(native)) return Fail(ENAMETOOLONG);
    const int topFd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (topFd < 0) return Fail(errno);
    struct stat topStatus {};
    if (::fstat(topFd, &topStatus) != 0) {
        const int number = errno;
        ::close(topFd);
        return Fail(number);
    }
    DIR* topDir = ::fdopendir(topFd);
    if (topDir == nullptr) {
        const int number = errno;
        ::close(topFd);
        return Fail(number);
    }

    std::wstring topPrefix = folder;
    if (!topPrefix.empty() && RADOZEZ::IsLocalSeparator(topPrefix.back())) topPrefix.pop_back();
    topPrefix += L'/';

    FolderStack stack;
    std::deque<UQXmlNode> nodes;
    const FolderKey topKey{topStatus.st_dev, topStatus.st_ino};
    stack.folders.push_back(OpenFolder{topDir, std::move(topPrefix), topKey});
    nodes.push_back(folderParent);
    // The folders being walked, from the top down to the current one: a link
    // to one of them would walk it again without end, so it is skipped.
    // Other links to folders are walked like the folders themselves.
    std::set<FolderKey> walking{topKey};
    int64_t totalSize = 0;
    RefusedNames refused;

    while (!stack.folders.empty()) {
        OpenFolder& current = stack.folders.back();
        errno = 0;
        const dirent* entry = ::readdir(current.dir);
        if (entry == nullptr) {
            if (errno != 0) return Fail(errno);  // a listing cut short is not a whole tree
            walking.erase(current.key);
            ::closedir(current.dir);
            stack.folders.pop_back();
            nodes.pop_back();
            continue;
        }
        const char* rawName = entry->d_name;
        // A leading dot marks no hidden entry here: such names travel like
        // any other. Only the folder itself and its parent are left out.
        if (rawName[0] == '.' && (rawName[1] == '\0' || (rawName[1] == '.' && rawName[2] == '\0'))) continue;
        struct stat status {};
        // Follows links: a link counts as what it points to; a link whose
        // target is missing (or that cannot be read) is skipped.
        if (::fstatat(::dirfd(current.dir), rawName, &status, 0) != 0) continue;
        const bool isFolder = S_ISDIR(status.st_mode);
        if (!isFolder && !S_ISREG(status.st_mode)) continue;  // FIFO, socket, device

        const std::string name(rawName);
        if (const wchar_t* problem = NameProblem(name)) {
            refused.Add(current.prefix, name, problem);
            continue;
        }
        const std::wstring wideName = RADOZEZ::Utf8ToWide(name);

        if (isFolder) {
            const FolderKey key{status.st_dev, status.st_ino};
            if (walking.count(key) != 0) continue;
            DIR* sub = nullptr;
            const int subFd =
                ::openat(::dirfd(current.dir), rawName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (subFd >= 0) {
                sub = ::fdopendir(subFd);
                if (sub == nullptr) {
                    const int number = errno;
                    ::close(subFd);
                    return Fail(number);
                }
            } else if (!CountsAsEmpty(errno)) {
                return Fail(errno);  // out of descriptors, memory, ...: the tree would be cut
            }
            UQXmlNode element = NewElement(nodes.back(), L"Folder");
            element.SetAttribute(L"name", wideName);
            // Attached at once (the order of siblings is the same), so that
            // no element is left unowned when the walk ends early.
            nodes.back().AddChild(element);
            if (sub != nullptr) {
                std::wstring prefix = current.prefix + wideName + L'/';
                stack.folders.push_back(OpenFolder{sub, std::move(prefix), key});
                walking.insert(key);
                nodes.push_back(element);
            }
            continue;
        }

        const int64_t size = static_cast<int64_t>(status.st_size);
        if (__builtin_add_overflow(totalSize, size, &totalSize)) {
            totalSize = std::numeric_limits<int64_t>::max();
        }
        UQXmlNode element = NewElement(fileParent, L"File");
        element.SetAttribute(L"name", wideName);
        element.SetAttribute(L"path", current.prefix + wideName);
        fileParent.AddChild(element);
    }

    if (!refused.Empty()) {
        if (refusal != nullptr) *refusal = refused.Message();
        return Fail(EILSEQ);
    }
    fileParent.SetAttribute(L"total_size",
                            RADOZEZ::NumberToWString(static_cast<long long>(totalSize)));
    return 0;
}

void MarkChildren(UQXmlNode& parent, long finishedEntries) {
    if (parent.IsNull()) return;
    // Sibling links rather than GetChild(i), which walks from the first child
    // each time: a tree of many files would cost a square of their number.
    long index = 0;
    for (xmlNode* child = xmlFirstElementChild(parent.Raw()); child != nullptr;
         child = xmlNextElementSibling(child), ++index) {
        UQXmlNode(parent.Owner(), child)
            .SetAttribute(L"IsFinished", index < finishedEntries ? L"1" : L"0");
    }
}

void MarkNodes(const RADOZEZ::UQXmlNodeList& nodes, long finishedEntries) {
    const int count = nodes.GetCount();
    for (int index = 0; index < count; ++index) {
        nodes.GetItem(index).SetAttribute(L"IsFinished", index < finishedEntries ? L"1" : L"0");
    }
}

std::wstring RelativePart(const std::wstring& topFolder, const std::wstring& path, PathSide side) {
    std::wstring trimmed = topFolder;
    std::wstring name;
    if (side == PathSide::kLocal) {
        while (!trimmed.empty() && RADOZEZ::IsLocalSeparator(trimmed.back())) trimmed.pop_back();
        name = RADOZEZ::LocalGetFileName(topFolder);
    } else {
        while (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
        name = RADOZEZ::GetFileName(topFolder);
    }
    // The name is the tail of the trimmed text, so this cannot go below 0.
    const size_t position = trimmed.size() - name.size();
    if (position > path.size()) {
        // The guard around the caller reports the system's text for this.
        RADOZEZ::SetErrorNumber(ERANGE);
        throw std::out_of_range("relative path: the cut lies beyond the path");
    }
    return path.substr(position);
}

std::wstring MapToOtherSide(const std::wstring& topFolder, const std::wstring& path, PathSide from,
                            const std::wstring& otherFolder) {
    std::wstring relative = RelativePart(topFolder, path, from);
    if (from == PathSide::kLocal) {
        for (auto& c : relative) {
            if (RADOZEZ::IsLocalSeparator(c)) c = L'\\';
        }
        return RADOZEZ::JoinPath(otherFolder, relative);
    }
    for (auto& c : relative) {
        if (c == L'\\') c = L'/';
    }
    return RADOZEZ::LocalJoinPath(otherFolder, relative);
}

}  // namespace VELK
