/*
 * Turns disks and folders into XML text and reads a folder tree back from XML. A disk listing is
 * built as a document tree, a folder listing is written straight into a string, and the recursive
 * structure document is filled by a visitor while WalkFolder goes through the disk. In the other
 * direction, a parsed tree is flattened into a list of paths with each parent ahead of its
 * children. Times in all three outputs come from IsoTime, in UTC and whole seconds.
 */
#include "Documents.h"

#include <libxml/tree.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/TextEncoding.h"
#include "support/TextConvert.h"
#include "xml/UQXmlDocument.h"

namespace VELK_Server {

using RADOZEZ::NumberToWString;
using RADOZEZ::UQXmlDocument;
using RADOZEZ::UQXmlNode;
using RADOZEZ::Utf8ToWide;

namespace {

std::wstring Number(int64_t value) { return NumberToWString(static_cast<long long>(value)); }

std::wstring WideTime(const timespec& when) { return Utf8ToWide(IsoTime(when)); }

// The documents can hold many thousands of elements; deep trees are built
// with an explicit stack of open folder elements. Elements go straight into
// the tree in UTF-8: names read from the disk are valid UTF-8 already, so
// nothing passes through wide text and back.
class StructureBuilder : public TreeVisitor {
public:
    explicit StructureBuilder(UQXmlNode root)
        : document_(root.IsNull() ? nullptr : root.Raw()->doc) {
        // The root element is the bottom of the stack. As long as enter and leave calls balance,
        // it stays there and open_.back() is valid.
        open_.push_back(root.Raw());
    }
    bool EnterFolder(const RemotePath& folder, const EntryInfo& entry) override {
        xmlNode* node = NewChild("Folder");
        Set(node, "type", "0");
        Set(node, "name", entry.name);
        Set(node, "path", RADOZEZ::WideToUtf8(folder.text));
        Set(node, "modified", Time(entry.modified));
        // Pushed even when it is null, so that the pop in LeaveFolder always has its match.
        // Without the push, LeaveFolder would remove the parent, and later entries would land one
        // level too high.
        open_.push_back(node);
        return true;
    }
    bool LeaveFolder(const RemotePath&) override {
        open_.pop_back();
        return true;
    }
    bool File(const RemotePath& file, const EntryInfo& entry) override {
        xmlNode* node = NewChild("File");
        Set(node, "type", "1");
        Set(node, "name", entry.name);
        Set(node, "path", RADOZEZ::WideToUtf8(file.text));
        Set(node, "size", std::to_string(entry.size));
        Set(node, "modified", Time(entry.modified));
        // Counted whether or not an element could be made. BuildStructureDocument reads both sums
        // after the walk.
        total += entry.size;
        ++files;
        return true;
    }
    int64_t total = 0;
    int64_t files = 0;

private:
    // A folder whose element could not be made keeps its entries out too.
    xmlNode* NewChild(const char* name) {
        xmlNode* parent = open_.back();
        if (parent == nullptr) return nullptr;
        xmlNode* node = xmlNewDocNode(document_, nullptr, reinterpret_cast<const xmlChar*>(name),
                                      nullptr);
        // Once added, the node belongs to the tree and is freed with it. If adding fails it still
        // belongs to this method, which must free it.
        if (node != nullptr && xmlAddChild(parent, node) == nullptr) {
            xmlFreeNode(node);
            return nullptr;
        }
        return node;
    }
    static void Set(xmlNode* node, const char* name, const std::string& value) {
        if (node == nullptr) return;
        // The value goes in raw: libxml2 copies it and escapes markup when it serialises. Escaping
        // here as well would turn a&b into a&amp;amp;b in the text.
        xmlSetProp(node, reinterpret_cast<const xmlChar*>(name),
                   reinterpret_cast<const xmlChar*>(value.c_str()));
    }
    // The entries of a folder mostly share their second of modification.
    const std::string& Time(const timespec& when) {
        // The flag is needed because 0 is a real time: a first entry dated 1970-01-01T00:00:00Z
        // would otherwise match the initial lastSecond_ and get an empty text. Comparing seconds
        // alone is enough, as IsoTime drops the fraction. The returned reference changes with the
        // next differing second, so use it at once.
        if (!timeValid_ || when.tv_sec != lastSecond_) {
            lastSecond_ = when.tv_sec;
            lastTime_ = IsoTime(when);
            timeValid_ = true;
        }
        return lastTime_;
    }

    // Borrowed from the caller's document, which must outlive the builder.
    xmlDoc* document_;
    std::vector<xmlNode*> open_;
    bool timeValid_ = false;
    time_t lastSecond_ = 0;
    std::string lastTime_;
};

// Appends the folders below element depth first, each before its own children: a holding b,
// followed by c, gives a, a's b, then c. On failure, folders keeps what was collected up to then
// and why holds the reason.
bool CollectFolders(const RemotePath& parent, const UQXmlNode& element,
                    std::vector<RemotePath>& folders, std::string& why, int depth) {
    // Bounded by the path length limit anyway; this keeps the recursion
    // shallow for a document that nests empty names.
    if (depth > 2048) {
        why = "the folder tree nests too deep";
        return false;
    }
    const int count = element.GetChildCount();
    for (int i = 0; i < count; ++i) {
        const UQXmlNode child = element.GetChild(i);
        std::string utf8;
        // Only the name attribute is looked at, not the element's tag. One refused name fails the
        // whole tree.
        if (!CheckName(child.GetAttribute(std::wstring(L"name")), utf8, why)) {
            why = "folder tree: " + why;
            return false;
        }
        RemotePath path = parent.Child(utf8);
        // Measured in bytes on the real disk path, not in characters of the remote one. With the
        // extra 1, the real folder and the relative part may take 4094 bytes together; 4095 gives
        // 4096 and is refused. The test comes before the push and the descent, so nothing below an
        // overlong path is examined.
        size_t bytes = path.disk->realFolder.size() + path.Relative().size() + 1;
        if (bytes >= 4096) {
            why = "folder tree: a path is longer than the platform allows";
            return false;
        }
        folders.push_back(path);
        if (!CollectFolders(path, child, folders, why, depth + 1)) return false;
    }
    return true;
}

}  // namespace

std::string IsoTime(const timespec& when) {
    tm parts{};
    const time_t seconds = when.tv_sec;
    gmtime_r(&seconds, &parts);
    char text[64];
    // tm counts years from 1900 and months from 0, hence the two corrections. A tv_sec of 86400
    // gives 1970-01-02T00:00:00Z.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::wstring DiskListing(const DiskTable& disks) {
    UQXmlDocument document;
    UQXmlNode root = document.CreateNode(L"listing");
    root.SetAttribute(L"kind", L"disks");
    for (const auto& disk : disks.All()) {
        UQXmlNode entry = document.CreateNode(L"entry");
        const std::wstring letter(1, disk->letter);
        struct statvfs space {};
        int64_t total = 0;
        int64_t free = 0;
        // If this call fails the disk is still listed, with both sizes 0.
        if (::fstatvfs(disk->rootFd, &space) == 0) {
            // f_blocks counts units of f_frsize, not of f_bsize: 1000 blocks of 4096 bytes are
            // 4096000. The casts make the product 64 bits wide. f_bavail leaves out the blocks
            // reserved for privileged users, so free space plus used space can be less than the
            // total.
            total = static_cast<int64_t>(space.f_blocks) * static_cast<int64_t>(space.f_frsize);
            free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
        }
        struct stat status {};
        ::fstat(disk->rootFd, &status);
        entry.SetAttribute(L"name", letter + L":");
        entry.SetAttribute(L"type", L"disk");
        entry.SetAttribute(L"letter", letter);
        entry.SetAttribute(L"size", Number(total));
        entry.SetAttribute(L"free", Number(free));
        entry.SetAttribute(L"total", Number(total));
        entry.SetAttribute(L"modified", WideTime(status.st_mtim));
        entry.SetAttribute(L"path", letter + L":");
        root.AddChild(entry);
    }
    return document.ToText();
}

namespace {

// An attribute value as libxml2 writes it in a UTF-8 document: the five
// markup characters and the white space that attribute normalisation
// would change become references; everything else stays as it is.
void AppendAttribute(std::wstring& out, const wchar_t* name, std::wstring_view value) {
    out += L' ';
    out += name;
    out += L"=\"";
    for (const wchar_t c : value) {
        switch (c) {
            case L'<': out += L"&lt;"; break;
            case L'>': out += L"&gt;"; break;
            case L'&': out += L"&amp;"; break;
            case L'"': out += L"&quot;"; break;
            // Left raw, these three would come back from a parser as plain spaces, and a file name
            // with a tab in it would no longer match.
            case L'\n': out += L"&#10;"; break;
            case L'\r': out += L"&#13;"; break;
            case L'\t': out += L"&#9;"; break;
            default: out += c;
        }
    }
    out += L'"';
}

}  // namespace

// Written directly rather than through a document tree: a folder of many
// thousand entries is listed several times faster, with the same text as
// the tree's serialisation (a test holds the two together).
std::wstring FolderListing(const RemotePath& folder, const std::vector<EntryInfo>& entries,
                           bool files) {
    const std::wstring prefix = folder.Trimmed() + L'\\';
    std::wstring out = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing";
    // An estimate to avoid repeated regrowth, not a limit. With 1000 entries and a prefix of 30
    // characters it sets aside 180 for each, so 180000 plus the head.
    out.reserve(out.size() + 128 + entries.size() * (120 + 2 * prefix.size()));
    AppendAttribute(out, L"kind", files ? L"files" : L"folders");
    AppendAttribute(out, L"path", folder.text);
    bool any = false;
    std::wstring name;
    // Entries of one folder often share their second of modification.
    time_t lastSecond = 0;
    std::wstring lastTime;
    for (const EntryInfo& info : entries) {
        if (info.isFolder == files) continue;
        // Until the first entry is written, lastTime is empty and lastSecond is 0, so any also
        // tells whether the stored time can be used.
        if (!any || info.modified.tv_sec != lastSecond) {
            lastSecond = info.modified.tv_sec;
            lastTime = WideTime(info.modified);
        }
        // The start tag is left open until an entry of the wanted kind turns up. With none, the
        // last append closes it as an empty element instead.
        if (!any) out += L'>';
        any = true;
        name = Utf8ToWide(info.name);
        out += L"<entry";
        AppendAttribute(out, L"name", name);
        AppendAttribute(out, L"type", info.isFolder ? L"folder" : L"file");
        AppendAttribute(out, L"size", Number(info.size));
        AppendAttribute(out, L"modified", lastTime);
        AppendAttribute(out, L"path", prefix + name);
        out += L"/>";
    }
    out += any ? L"</listing>\n" : L"/>\n";
    return out;
}

// Fills document with the whole tree below folder. A missing path or a non-folder fails before
// anything is created; a failure during the walk leaves the document partly filled and without its
// totals.
bool BuildStructureDocument(const RemotePath& folder, UQXmlDocument& document, int& error) {
    struct stat status {};
    if (!StatPath(folder, status, error)) return false;
    if (!S_ISDIR(status.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    UQXmlNode root = document.CreateNode(L"Folder");
    root.SetAttribute(L"type", L"0");
    root.SetAttribute(L"name", folder.IsRoot() ? std::wstring(1, folder.disk->letter) + L":"
                                               : Utf8ToWide(folder.Name()));
    root.SetAttribute(L"path", folder.Trimmed());
    StructureBuilder builder(root);
    RemotePath top = folder;
    top.text = folder.Trimmed();
    if (!WalkFolder(top, builder, error)) return false;
    // The sums are known only after the walk, so these two attributes are set last.
    root.SetAttribute(L"total_size", Number(builder.total));
    root.SetAttribute(L"file_count", Number(builder.files));
    return true;
}

// The root's name is a full remote path, while the names below it are single components. A root
// holding a, which holds b, yields three paths: the root, a in it, and b in a. The list is cleared
// first and may be partial after a failure, so use it only when the result is true.
bool ParseFolderTree(const DiskTable& disks, const std::wstring& text,
                     std::vector<RemotePath>& folders, std::string& why) {
    folders.clear();
    UQXmlDocument document;
    if (document.Parse(text) != 0) {
        why = "the folder tree is not a well-formed XML document";
        return false;
    }
    const UQXmlNode root = document.GetRoot();
    RemotePath top;
    if (!ParseRemotePath(disks, root.GetAttribute(std::wstring(L"name")), top, why)) {
        why = "folder tree: " + why;
        return false;
    }
    top.text = top.Trimmed();
    folders.push_back(top);
    return CollectFolders(top, root, folders, why, 0);
}

}  // namespace VELK_Server
