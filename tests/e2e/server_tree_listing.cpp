// The tree listing against the real server: every entry below a folder in
// walk order, pages that continue where the last one ended, its refusals,
// and the library's member that asks for it.
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <filesystem>
#include <string>
#include <vector>

#include "VELK_Cmd.h"
#include "command/TreeListing.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ServerProcess.h"
#include "server_client.h"
#include "xml/UQXmlDocument.h"

namespace {

using namespace server_test;

// One answer flattened to plain strings, so a test can compare a whole listing with one vector
// equality. An empty more means that nothing follows this page.
struct Page {
    std::vector<std::string> entries;  // "type path size"
    std::string more;                  // the closing <more>'s path, if any
};

// Turns an answer into a Page by walking the root's children in document order, which keeps the
// walk order testable. The checks are EXPECT because ASSERT returns void and cannot stand in a
// function that returns a value, so a bad answer is reported here and the caller still gets a
// Page.
Page Read(const std::wstring& answer) {
    Page page;
    RADOZEZ::UQXmlDocument document;
    EXPECT_EQ(document.Parse(answer), 0) << RADOZEZ::WideToUtf8(answer.substr(0, 300));
    RADOZEZ::UQXmlNode root = document.GetRoot();
    EXPECT_EQ(root.GetAttribute(std::string("kind")), "tree");
    for (RADOZEZ::UQXmlNode node = root.FirstChild(); !node.IsNull(); node = node.NextSibling()) {
        const std::string path = node.GetAttribute(std::string("path"));
        // The closing element is no entry: it is taken out before the type, size and time checks,
        // which would not fit it.
        if (std::string(reinterpret_cast<const char*>(node.Raw()->name)) == "more") {
            page.more = path;
            continue;
        }
        const std::string type = node.GetAttribute(std::string("type"));
        // Only files carry a size, so a folder gives "folder a" and a file "file b.txt 2".
        page.entries.push_back(type + " " + path + (type == "file" ? " " + node.GetAttribute(std::string("size")) : ""));
        // Only the length is checked, as the time itself differs from run to run.
        EXPECT_EQ(node.GetAttribute(std::string("modified")).size(), 20u);
    }
    return page;
}

class TreeListing : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(disk + "/t/b.txt", "bb");
        WriteFile(disk + "/t/a/z.txt", "z");
        WriteFile(disk + "/t/a/deep/x.bin", "xxx");
        // The name begins like folder a but must follow everything inside it, and the file is
        // empty, so a size of 0 has to be listed too.
        WriteFile(disk + "/t/a0.txt", "");
        // Absent from kWholeTree, so each comparison with the full listing also shows that this
        // name stays hidden.
        WriteFile(disk + "/t/a/.velk-partial.y.txt", "hidden");
        fs::create_directories(disk + "/t/c/empty");
    }
    // Must stay the first member: cmd and disk are initialised from it, and it is destroyed after
    // them.
    velk_test::ServerProcess server;
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
    std::string disk = server.disk();
};

// Depth-first in name order (bytes: "a" < "a0.txt" < "b.txt"), each
// folder before what it holds; the server's own names left out.
const std::vector<std::string> kWholeTree = {
    "folder a", "folder a/deep", "file a/deep/x.bin 3", "file a/z.txt 1", "file a0.txt 0",
    "file b.txt 2", "folder c", "folder c/empty",
};

TEST_F(TreeListing, ListsTheWholeTreeInWalkOrder) {
    for (const wchar_t* path : {L"D:\\t", L"D:\\t\\", L"d:\\t"}) {
        const Page page = Read(cmd.Ask(Type::kListTree, path));
        EXPECT_EQ(page.entries, kWholeTree) << RADOZEZ::WideToUtf8(path);
        EXPECT_EQ(page.more, "");
    }
    // An empty folder is a valid answer without entries, not an error.
    EXPECT_TRUE(Read(cmd.Ask(Type::kListTree, L"D:\\t\\c\\empty")).entries.empty());
}

TEST_F(TreeListing, ContinuesAfterTheGivenEntry) {
    // after: the entries that follow it, whether it is still there or not.
    const struct {
        std::string after;
        // Index in kWholeTree of the first entry expected. "a/gone" does not exist but sorts
        // between "a/deep" with its contents and "a/z.txt", hence 3; "a00" sorts after "a0.txt"
        // because '.' is below '0', hence 5.
        size_t firstIndex;
    } cases[] = {
        {"a", 1},          {"a/deep", 2},    {"a/deep/x.bin", 3}, {"a/z.txt", 4},
        {"a/gone", 3},     {"a/deep/zz", 3}, {"a00", 5},          {"c/empty", kWholeTree.size()},
        {"zzz", kWholeTree.size()},          {"", 0},
    };
    for (const auto& c : cases) {
        const Page page = Read(cmd.Ask(Type::kListTree, {{L"source_path", L"D:\\t"},
                                                         {L"after", RADOZEZ::Utf8ToWide(c.after)}}));
        EXPECT_EQ(page.entries, std::vector<std::string>(kWholeTree.begin() + c.firstIndex, kWholeTree.end()))
            << "after " << c.after;
    }
}

TEST_F(TreeListing, AFullPageEndsWithWhereTheNextBegins) {
    // Three more than one page holds, so the first page is full and the second is short.
    const size_t count = VELK_Server::kMaxTreeListingEntries + 3;
    fs::create_directories(disk + "/many");
    for (size_t i = 0; i < count; ++i) {
        char name[16];
        // Zero padding makes byte order equal to number order, so the first and last names are
        // known.
        std::snprintf(name, sizeof name, "f%06zu", i);
        WriteFile(disk + "/many/" + name, "");
    }
    std::vector<std::string> all;
    std::string after;
    int pages = 0;
    do {
        // Bounds the loop, should a continuation ever repeat itself.
        ASSERT_LT(++pages, 4);
        const Page page = Read(cmd.Ask(Type::kListTree, {{L"source_path", L"D:\\many"},
                                                         {L"after", RADOZEZ::Utf8ToWide(after)}}));
        ASSERT_FALSE(page.entries.empty());
        if (!page.more.empty()) {
            // more names the last entry already given, not the first one missing; sent back as
            // after, it is itself left out.
            EXPECT_EQ("file " + page.more + " 0", page.entries.back());
        }
        all.insert(all.end(), page.entries.begin(), page.entries.end());
        after = page.more;
    } while (!after.empty());
    EXPECT_EQ(pages, 2);
    ASSERT_EQ(all.size(), count);
    EXPECT_EQ(all.front(), "file f000000 0");
    char last[32];
    std::snprintf(last, sizeof last, "file f%06zu 0", count - 1);
    EXPECT_EQ(all.back(), last);
}

TEST_F(TreeListing, RefusesWhatIsNoReadableFolder) {
    const struct {
        const wchar_t* path;
        // A part of the error text that must appear, not the whole message.
        const char* reason;
    } cases[] = {
        {L"D:\\t\\b.txt", "not a folder"},
        {L"D:\\nothing", "D:\\nothing"},
        {L"Q:\\t", "Q:"},
        {L"t", "disk letter"},
    };
    for (const auto& c : cases) {
        const std::wstring answer = cmd.Ask(Type::kListTree, c.path);
        ASSERT_TRUE(IsError(answer)) << RADOZEZ::WideToUtf8(answer);
        EXPECT_NE(RADOZEZ::WideToUtf8(answer).find(c.reason), std::string::npos) << RADOZEZ::WideToUtf8(answer);
    }
    // The connection goes on.
    EXPECT_EQ(Read(cmd.Ask(Type::kListTree, L"D:\\t")).entries, kWholeTree);
}

TEST_F(TreeListing, TheLibraryAsksForPagesAndReportsRefusals) {
    velk_test::Client handle = velk_test::NewClient();
    VELK::CVELK_Cmd& client = *handle;
    client.logIn(server.whost(), server.port(), L"", L"tree-session", server.wuser(), server.wpassword());
    std::wstring answer;
    ASSERT_EQ(client.listTree(server.whost(), server.port(), L"", L"", L"D:\\t", L"", answer), 0)
        << RADOZEZ::WideToUtf8(client.GetLastError1());
    EXPECT_EQ(Read(answer).entries, kWholeTree);
    ASSERT_EQ(client.listTree(server.whost(), server.port(), L"", L"", L"D:\\t", L"a0.txt", answer), 0);
    // "a0.txt" has index 4 in kWholeTree, so the rest begins at 5.
    EXPECT_EQ(Read(answer).entries, std::vector<std::string>(kWholeTree.begin() + 5, kWholeTree.end()));
    EXPECT_EQ(client.listTree(server.whost(), server.port(), L"", L"", L"D:\\nothing", L"", answer), -1);
    EXPECT_EQ(client.GetErrorNumber(), -1);
    EXPECT_NE(RADOZEZ::WideToUtf8(client.GetLastError1()).find("nothing"), std::string::npos);
    // For an empty path the exact error number is left open; it only has to differ from 0.
    EXPECT_EQ(client.listTree(server.whost(), server.port(), L"", L"", L"", L"", answer), -1);
    EXPECT_NE(client.GetErrorNumber(), 0);
}

}  // namespace
