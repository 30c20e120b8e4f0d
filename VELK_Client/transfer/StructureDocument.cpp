/*
 * Checks a remote folder listing against the folder that was asked for, and prepares its file
 * entries for the download. The check compares the root's path first and then takes the typed
 * entries in document order, stopping at the first one it refuses and returning the reason as
 * text. Marking is a separate step that changes the document: old marks are removed everywhere
 * before new ones are set. The walks over nested elements keep their own stack of nodes, so
 * nesting depth does not use up the call stack.
 */
#include "transfer/StructureDocument.h"

#include <libxml/tree.h>

#include <cwctype>
#include <deque>
#include <string_view>

#include "platform/CharacterSets.h"
#include "support/Paths.h"
#include "transfer/FolderManifest.h"
#include "transfer/StructureQuery.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNode.h"
#include "xml/UQXmlNodeList.h"

namespace VELK {

using RADOZEZ::UQXmlNode;

namespace {

std::wstring TrimBackslashes(std::wstring text) {
    while (!text.empty() && text.back() == L'\\') text.pop_back();
    return text;
}

// Same rule as TrimBackslashes, but without a copy, since PlaceOf runs for every entry.
std::wstring_view TrimmedView(std::wstring_view text) {
    while (!text.empty() && text.back() == L'\\') text.remove_suffix(1);
    return text;
}

// Windows paths ignore letter case. Only the cut position depends on the
// match; what lies below it is checked component by component.
bool SameIgnoringCase(std::wstring_view a, size_t aLength, std::wstring_view b) {
    // aLength lets a caller compare just the beginning of a; the second test keeps the loop from
    // reading past its end.
    if (aLength != b.size() || a.size() < aLength) return false;
    for (size_t i = 0; i < aLength; ++i) {
        if (a[i] != b[i] &&
            std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

enum class Placement { kTheFolder, kBelow, kOutside };

// Expects top without trailing backslashes. With top "D:\data", the path "d:\DATA\" is the folder
// itself and "D:\data\a.txt" lies below it.
Placement PlaceOf(std::wstring_view path, std::wstring_view top) {
    const std::wstring_view trimmed = TrimmedView(path);
    if (SameIgnoringCase(trimmed, trimmed.size(), top)) return Placement::kTheFolder;
    // "D:\database" does not lie in "D:\data".
    if (trimmed.size() > top.size() && trimmed[top.size()] == L'\\' &&
        SameIgnoringCase(trimmed, top.size(), top))
        return Placement::kBelow;
    return Placement::kOutside;
}

// The relative part becomes a local path, where both '/' and '\' separate.
bool IsConfinedRelativePart(std::wstring_view relative) {
    std::wstring_view trimmed = relative;
    while (!trimmed.empty() && RADOZEZ::IsLocalSeparator(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.empty()) return false;
    size_t start = 0;
    // "data\..\x" gives the parts "data" and "..", and is refused at the second. A doubled
    // separator gives an empty part and is refused as well. After the last part, end equals the
    // size, so start moves beyond it and the loop ends.
    while (start <= trimmed.size()) {
        size_t end = start;
        while (end < trimmed.size() && !RADOZEZ::IsLocalSeparator(trimmed[end])) ++end;
        const std::wstring_view part = trimmed.substr(start, end - start);
        if (part.empty() || part == L"." || part == L"..") return false;
        start = end + 1;
    }
    return true;
}

// Attribute names as the documents hold them (UTF-8).
const std::string kTypeName = "type";
const std::string kPathName = "path";
const std::string kNameName = "name";
const std::string kFinishedName = "IsFinished";

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring CheckEntry(const UQXmlNode& entry, const std::wstring& top,
                        const std::wstring& remoteFolder) {
    const bool isFile = entry.GetAttribute(kTypeName) == "1";
    const std::wstring path = RADOZEZ::Utf8ToWide(entry.GetAttribute(kPathName));
    if (path.empty()) return L"an entry has no path";
    const Placement placement = PlaceOf(path, top);
    // A folder entry may be the requested folder itself; a file entry has to lie below it.
    if (placement == Placement::kOutside || (isFile && placement != Placement::kBelow)) {
        return L"the entry " + Quoted(path) + L" does not lie in the requested folder " +
               Quoted(remoteFolder);
    }
    // Must follow the placement test: a path that is the folder or lies below it is at least as
    // long as top, so RelativePart cannot throw here. For top "D:\data" and path "D:\data\a.txt"
    // the part checked is "data\a.txt".
    if (!IsConfinedRelativePart(RelativePart(top, path, PathSide::kRemote))) {
        return L"the entry " + Quoted(path) +
               L" would lead outside the local folder (an empty, \".\" or \"..\" component)";
    }
    const std::wstring name = RADOZEZ::Utf8ToWide(entry.GetAttribute(kNameName));
    // An empty name passes here, whereas IsFetchableFolderElement refuses it.
    if (!name.empty() && !IsPlainName(name)) {
        return L"the entry " + Quoted(path) + L" has the name " + Quoted(name) +
               L", which is not a plain name";
    }
    return std::wstring();
}

}  // namespace

bool IsPlainName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (const wchar_t c : name) {
        if (RADOZEZ::IsLocalSeparator(c)) return false;
    }
    return true;
}

std::wstring CheckStructureDocument(RADOZEZ::UQXmlDocument& document,
                                    const std::wstring& remoteFolder) {
    const UQXmlNode root = document.GetRoot();
    if (root.IsNull()) return L"the document has no root element";
    const std::wstring top = TrimBackslashes(remoteFolder);
    // A folder made up of backslashes alone ends here, because nothing is left to compare paths
    // with.
    if (top.empty()) return L"the requested folder has no name";
    const std::wstring rootPath = root.GetAttribute(L"path");
    if (PlaceOf(rootPath, top) != Placement::kTheFolder) {
        return L"the document is for " + Quoted(rootPath) + L", not for the requested folder " +
               Quoted(remoteFolder);
    }
    // Spelled exactly like a form that SelectStructureNodes answers in one walk; different spacing
    // would select the same nodes through the slower general evaluation.
    const RADOZEZ::UQXmlNodeList entries =
        SelectStructureNodes(document, L"//*[@type='0' or @type='1']", nullptr);
    const int count = entries.GetCount();
    for (int index = 0; index < count; ++index) {
        std::wstring reason = CheckEntry(entries.GetItem(index), top, remoteFolder);
        if (!reason.empty()) return reason;
    }
    return std::wstring();
}

void MarkStructureDocument(RADOZEZ::UQXmlDocument& document, long finishedEntries) {
    const UQXmlNode root = document.GetRoot();
    if (root.IsNull()) return;
    // Iterative: a deep document costs no call depth.
    std::deque<xmlNode*> pending{root.Raw()};
    while (!pending.empty()) {
        xmlNode* node = pending.back();
        pending.pop_back();
        xmlAttr* attribute = node->properties;
        while (attribute != nullptr) {
            // Read before the removal, because xmlRemoveProp frees the attribute.
            xmlAttr* next = attribute->next;
            if (xmlStrEqual(attribute->name, reinterpret_cast<const xmlChar*>("IsFinished")))
                xmlRemoveProp(attribute);
            attribute = next;
        }
        for (xmlNode* child = xmlFirstElementChild(node); child != nullptr;
             child = xmlNextElementSibling(child)) {
            pending.push_back(child);
        }
    }
    // As MarkNodes marks them, with the names already in UTF-8.
    const RADOZEZ::UQXmlNodeList files = SelectStructureNodes(document, kFileEntries, nullptr);
    const int count = files.GetCount();
    for (int index = 0; index < count; ++index) {
        // With finishedEntries 2 and five files, the first two in document order get "1" and the
        // other three "0". Folder entries are left without a mark.
        files.GetItem(index).SetAttribute(kFinishedName, index < finishedEntries ? "1" : "0");
    }
}

// Folders wait on the stack and have their names checked when they are taken off, which covers the
// starting element too. Files are checked as soon as they are met, and their own children are not
// looked at.
bool IsFetchableFolderElement(const UQXmlNode& element) {
    if (element.IsNull() || element.GetAttribute(L"type") != L"0") return false;
    std::deque<xmlNode*> pending{element.Raw()};
    while (!pending.empty()) {
        const UQXmlNode folder(element.Owner(), pending.back());
        pending.pop_back();
        if (!IsPlainName(folder.GetAttribute(L"name"))) return false;
        for (xmlNode* child = xmlFirstElementChild(folder.Raw()); child != nullptr;
             child = xmlNextElementSibling(child)) {
            const UQXmlNode entry(element.Owner(), child);
            const std::wstring type = entry.GetAttribute(L"type");
            if (type == L"0") {
                pending.push_back(child);
            } else if (type != L"1" || !IsPlainName(entry.GetAttribute(L"name"))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace VELK
