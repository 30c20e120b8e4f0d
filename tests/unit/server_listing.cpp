// The listing document is written directly; its text must stay what the
// XML tree (libxml2) writes for the same entries, markup characters,
// white space and characters beyond ASCII included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Documents.h"
#include "Tree.h"
#include "platform/TextEncoding.h"
#include "support/TextConvert.h"
#include "xml/UQXmlDocument.h"

namespace {

using VELK_Server::EntryInfo;
using VELK_Server::RemotePath;

// What the document tree writes for a listing.
std::wstring TreeListing(const std::wstring& folderText, const std::vector<EntryInfo>& entries,
                         bool files) {
    RADOZEZ::UQXmlDocument document;
    RADOZEZ::UQXmlNode root = document.CreateNode(L"listing");
    root.SetAttribute(L"kind", files ? L"files" : L"folders");
    root.SetAttribute(L"path", folderText);
    std::wstring prefix = folderText;
    while (!prefix.empty() && prefix.back() == L'\\') prefix.pop_back();
    for (const EntryInfo& info : entries) {
        if (info.isFolder == files) continue;
        RADOZEZ::UQXmlNode entry = document.CreateNode(L"entry");
        const std::wstring name = RADOZEZ::Utf8ToWide(info.name);
        entry.SetAttribute(L"name", name);
        entry.SetAttribute(L"type", info.isFolder ? L"folder" : L"file");
        entry.SetAttribute(L"size", RADOZEZ::NumberToWString(static_cast<long long>(info.size)));
        entry.SetAttribute(L"modified", RADOZEZ::Utf8ToWide(VELK_Server::IsoTime(info.modified)));
        entry.SetAttribute(L"path", prefix + L'\\' + name);
        root.AddChild(entry);
    }
    return document.ToText();
}

EntryInfo Entry(const std::string& name, bool folder, int64_t size, time_t when) {
    EntryInfo entry;
    entry.name = name;
    entry.isFolder = folder;
    entry.size = size;
    entry.modified.tv_sec = when;
    return entry;
}

TEST(ServerListing, DirectTextEqualsTheTreesText) {
    const std::vector<EntryInfo> entries = {
        Entry("a.txt", false, 5, 1714566896),
        Entry("a&b<c>\"d'e", false, 0, 0),
        Entry("tab\there\nand\rreturn", false, 1, 86399),
        Entry("\xc3\xbcnic\xc3\xb6" "de \xe4\xb8\xad\xe6\x96\x87", true, 0, 1000000000),
        Entry("astral \xf0\x9f\x98\x80", false, 9223372036854775807LL, 4102444800),
        Entry("sub", true, 0, 1714566896),
        Entry("]]>&amp;", true, 0, 7),
    };
    const std::wstring folders[] = {L"D:\\docs", L"D:\\", L"D:", L"D:\\a&b\\\"q\"\\",
                                    L"D:\\\x4e2d\\\U0001F600"};
    for (const std::wstring& folderText : folders) {
        RemotePath folder;
        folder.text = folderText;
        for (const bool files : {true, false}) {
            EXPECT_EQ(VELK_Server::FolderListing(folder, entries, files),
                      TreeListing(folderText, entries, files))
                << RADOZEZ::WideToUtf8(folderText) << (files ? " files" : " folders");
            const std::vector<EntryInfo> none;
            EXPECT_EQ(VELK_Server::FolderListing(folder, none, files),
                      TreeListing(folderText, none, files));
        }
    }
}

}  // namespace
