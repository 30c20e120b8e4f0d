// The folder download's reading of a remote structure document, which comes
// from the server: the XML wrapper parses it, the checks judge it, the marks
// go in, the text is read back, and every local path made from it (the
// folders the command creates, the files the worker writes, the folders of
// the file-by-file download) must lie inside the local target folder.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/CharacterSets.h"
#include "support/Paths.h"
#include "transfer/FolderManifest.h"
#include "transfer/StructureDocument.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNode.h"
#include "xml/UQXmlNodeList.h"

namespace {

const std::wstring kRemote = L"D:\\data";
const std::wstring kLocal = L"/fuzz/local/data";

void ExpectInside(const std::wstring& local) {
    if (local.empty()) return;  // refused: nothing is made
    if (local.compare(0, kLocal.size() + 1, kLocal + L"/") != 0 && local != kLocal)
        __builtin_trap();
    const std::wstring rest = local.substr(kLocal.size());
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of(L"/\\", start);
        if (end == std::wstring::npos) end = rest.size();
        if (rest.compare(start, end - start, L"..") == 0) __builtin_trap();
        start = end + 1;
    }
}

void Map(const std::wstring& top, const std::wstring& path) {
    try {
        ExpectInside(VELK::MapToOtherSide(top, path, VELK::PathSide::kRemote, kLocal));
    } catch (const std::out_of_range&) {
        // Reported as a failure of that file; nothing is made.
    }
}

// As the file-by-file download walks a fetchable element.
void Walk(const RADOZEZ::UQXmlNode& element, const std::wstring& folder, int depth) {
    const std::wstring here = RADOZEZ::LocalJoinPath(folder, element.GetAttribute(L"name"));
    ExpectInside(here);
    if (depth > 64) return;
    for (int i = 0; i < element.GetChildCount(); ++i) {
        const RADOZEZ::UQXmlNode child = element.GetChild(i);
        if (child.GetAttribute(L"type") == L"0") {
            Walk(child, here, depth + 1);
        } else {
            ExpectInside(RADOZEZ::LocalJoinPath(here, child.GetAttribute(L"name")));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text =
        RADOZEZ::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    RADOZEZ::UQXmlDocument received;
    received.Parse(text);
    if (!received.IsLoaded()) return 0;
    if (!VELK::CheckStructureDocument(received, kRemote).empty()) return 0;
    VELK::MarkStructureDocument(received, static_cast<long>(size % 7));
    const std::wstring marked = received.ToText();
    RADOZEZ::UQXmlDocument document;
    document.Parse(marked);
    // A document that passed must still pass once marked and read back.
    if (!document.IsLoaded() || !VELK::CheckStructureDocument(document, kRemote).empty())
        __builtin_trap();

    const RADOZEZ::UQXmlNodeList leaves = document.SelectNodes(VELK::kLeafFolders, nullptr);
    for (int i = 0; i < leaves.GetCount(); ++i)
        Map(kRemote, leaves.GetItem(i).GetAttribute(L"path"));
    const std::wstring root = document.GetRoot().GetAttribute(L"path");
    const RADOZEZ::UQXmlNodeList pending = document.SelectNodes(L"//*[@IsFinished='0']", nullptr);
    for (int i = 0; i < pending.GetCount(); ++i)
        Map(root, pending.GetItem(i).GetAttribute(L"path"));

    RADOZEZ::UQXmlNode top = document.GetRoot();
    if (VELK::IsFetchableFolderElement(top)) Walk(top, kLocal, 0);
    return 0;
}
