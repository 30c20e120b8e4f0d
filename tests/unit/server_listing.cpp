// The listing document is written directly; its text must stay what the
// XML tree (libxml2) writes for the same entries, markup characters,
// white space and characters beyond ASCII included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Disks.h"
#include "fixtures/TempDir.h"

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

// What the document tree writes for the structure of folder, built through
// the wide-text interface.
std::wstring TreeStructure(const RemotePath& folder, const std::wstring& name) {
    struct Builder : VELK_Server::TreeVisitor {
        RADOZEZ::UQXmlDocument& document;
        std::vector<RADOZEZ::UQXmlNode> open;
        int64_t total = 0;
        int64_t files = 0;
        explicit Builder(RADOZEZ::UQXmlDocument& d) : document(d) {}
        bool EnterFolder(const RemotePath& path, const EntryInfo& entry) override {
            RADOZEZ::UQXmlNode node = document.CreateNode(L"Folder");
            node.SetAttribute(L"type", L"0");
            node.SetAttribute(L"name", RADOZEZ::Utf8ToWide(entry.name));
            node.SetAttribute(L"path", path.text);
            node.SetAttribute(L"modified", RADOZEZ::Utf8ToWide(VELK_Server::IsoTime(entry.modified)));
            open.back().AddChild(node);
            open.push_back(node);
            return true;
        }
        bool LeaveFolder(const RemotePath&) override {
            open.pop_back();
            return true;
        }
        bool File(const RemotePath& path, const EntryInfo& entry) override {
            RADOZEZ::UQXmlNode node = document.CreateNode(L"File");
            node.SetAttribute(L"type", L"1");
            node.SetAttribute(L"name", RADOZEZ::Utf8ToWide(entry.name));
            node.SetAttribute(L"path", path.text);
            node.SetAttribute(L"size", RADOZEZ::NumberToWString(static_cast<long long>(entry.size)));
            node.SetAttribute(L"modified", RADOZEZ::Utf8ToWide(VELK_Server::IsoTime(entry.modified)));
            open.back().AddChild(node);
            total += entry.size;
            ++files;
            return true;
        }
    };
    RADOZEZ::UQXmlDocument document;
    RADOZEZ::UQXmlNode root = document.CreateNode(L"Folder");
    root.SetAttribute(L"type", L"0");
    root.SetAttribute(L"name", name);
    root.SetAttribute(L"path", folder.Trimmed());
    Builder builder(document);
    builder.open.push_back(root);
    RemotePath top = folder;
    top.text = folder.Trimmed();
    int error = 0;
    if (!VELK_Server::WalkFolder(top, builder, error)) return L"walk failed";
    root.SetAttribute(L"total_size", RADOZEZ::NumberToWString(static_cast<long long>(builder.total)));
    root.SetAttribute(L"file_count", RADOZEZ::NumberToWString(static_cast<long long>(builder.files)));
    root.SetAttribute(L"port", L"4242");
    return document.ToText();
}

TEST(ServerStructure, DocumentEqualsTheWideTreesText) {
    velk_test::TempDir disk;
    const std::string names[] = {
        "t/a&b<c>\"q\"'/f&amp;.txt", "t/a&b<c>\"q\"'/sub dir/deep/x", "t/\xe4\xb8\xad\xe6\x96\x87/\xc3\xbc \xc3\xb6.bin",
        "t/back\\slash", "t/.hidden", "t/z", "t/astral \xf0\x9f\x98\x80/]]>",
    };
    for (const std::string& name : names) velk_test::WriteFile(disk.sub(name), name);
    ASSERT_EQ(::mkdir(disk.sub("t/empty").c_str(), 0755), 0);
    VELK_Server::DiskTable disks;
    std::string why;
    ASSERT_TRUE(disks.Add(L'D', disk.path(), why)) << why;
    const std::wstring folders[] = {L"D:\\t", L"D:\\t\\\\", L"D:\\t\\a&b<c>\"q\"'", L"D:\\"};
    for (const std::wstring& text : folders) {
        RemotePath folder;
        ASSERT_TRUE(VELK_Server::ParseRemotePath(disks, text, folder, why)) << why;
        RADOZEZ::UQXmlDocument document;
        int error = 0;
        ASSERT_TRUE(VELK_Server::BuildStructureDocument(folder, document, error)) << error;
        document.GetRoot().SetAttribute(L"port", L"4242");
        const std::wstring name =
            folder.IsRoot() ? std::wstring(L"D:") : RADOZEZ::Utf8ToWide(folder.Name());
        EXPECT_EQ(document.ToText(), TreeStructure(folder, name)) << RADOZEZ::WideToUtf8(text);
    }
}

}  // namespace
