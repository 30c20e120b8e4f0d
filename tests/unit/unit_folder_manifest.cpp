// The folder walk behind the upload documents, and the marking rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/TempDir.h"
#include "fixtures/Unprivileged.h"
#include "platform/CharacterSets.h"
#include "support/Paths.h"
#include "transfer/FolderManifest.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNode.h"

namespace {

namespace fs = std::filesystem;
using RADOZEZ::UQXmlDocument;
using RADOZEZ::UQXmlNode;
using velk_test::TempDir;
using velk_test::WriteFile;

// The library reads names as UTF-8 whatever the locale.
std::wstring W(const std::string& s) { return RADOZEZ::Utf8ToWide(s); }

// Both documents of one walk, read back into plain values.
struct Manifest {
    // What BuildFolderManifest returned: 0 on success and -1 when the folder was refused or could
    // not be walked.
    int result = 0;
    int error = 0;
    std::wstring refusal;
    std::set<std::wstring> folders;              // "sub/deeper", from the nesting
    std::map<std::wstring, std::wstring> files;  // path -> name
    std::wstring totalSize;
    int treeRootChildren = 0;
    std::wstring treeText;
    std::wstring fileText;
};

// Turns the nesting of the folder tree into paths: a child "deeper" below "sub" is recorded as
// "sub/deeper". It visits children depth first and ends at nodes without any.
void CollectFolders(const UQXmlNode& node, const std::wstring& above, std::set<std::wstring>& out) {
    for (int i = 0; i < node.GetChildCount(); ++i) {
        const UQXmlNode child = node.GetChild(i);
        const std::wstring path = above.empty() ? child.GetAttribute(L"name")
                                                : above + L"/" + child.GetAttribute(L"name");
        out.insert(path);
        CollectFolders(child, path, out);
    }
}

// Runs the walk with a fresh document for the tree and another for the file list, and copies what
// the tests need into plain values, so that the nodes need not outlive their documents.
Manifest Walk(const std::wstring& folder) {
    UQXmlDocument tree;
    UQXmlDocument list;
    UQXmlNode treeRoot = tree.CreateNode(L"FolderArgument");
    UQXmlNode fileRoot = list.CreateNode(L"File");
    Manifest m;
    errno = 0;
    m.result = VELK::BuildFolderManifest(folder, treeRoot, fileRoot, &m.refusal);
    // Read straight after the walk, since the document calls that follow may change errno.
    m.error = errno;
    m.treeRootChildren = treeRoot.GetChildCount();
    CollectFolders(treeRoot, L"", m.folders);
    for (int i = 0; i < fileRoot.GetChildCount(); ++i) {
        const UQXmlNode file = fileRoot.GetChild(i);
        // Keyed by path because names repeat: b.bin and c.txt turn up under two folders in the
        // fixture below.
        m.files[file.GetAttribute(L"path")] = file.GetAttribute(L"name");
    }
    m.totalSize = fileRoot.GetAttribute(L"total_size");
    m.treeText = tree.ToText();
    m.fileText = list.ToText();
    return m;
}

// top/ a.txt(3) filelink->a.txt empty/ sub/{b.bin(10) deeper/{c.txt(0)
// loop->top}} sublink->sub .hidden.txt .hiddendir/x.txt fifo dangling->missing
class FolderWalk : public ::testing::Test {
protected:
    // top, sub, deeper and .hiddendir are not created on their own; WriteFile has to make the
    // missing parents.
    void SetUp() override {
        top = temp.sub("top");
        WriteFile(top + "/a.txt", "abc");
        fs::create_directories(top + "/empty");
        WriteFile(top + "/sub/b.bin", std::string(10, 'b'));
        WriteFile(top + "/sub/deeper/c.txt", "");
        // A relative link is resolved from the folder that holds it, so "../.." in sub/deeper
        // leads to top and makes the cycle.
        fs::create_symlink("../..", top + "/sub/deeper/loop");
        fs::create_directory_symlink("sub", top + "/sublink");
        fs::create_symlink("a.txt", top + "/filelink");
        WriteFile(top + "/.hidden.txt", "hidden");
        WriteFile(top + "/.hiddendir/x.txt", "inside a hidden folder");
        // A fifo is neither a file nor a folder, and opening one for reading could block for want
        // of a writer. It must not appear in the lists.
        ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
        fs::create_symlink("missing", top + "/dangling");
    }

    TempDir temp;
    std::string top;
};

TEST_F(FolderWalk, ListsEveryFileAndFolderBelowOnceAndSkipsTheRest) {
    const Manifest m = Walk(W(top));
    ASSERT_EQ(m.result, 0) << m.error;
    const std::wstring t = W(top);
    // The link that leads back to the top closes a cycle and is not walked;
    // the link to a sibling folder is walked like a folder.
    // Names that begin with a dot are ordinary entries.
    const std::map<std::wstring, std::wstring> files{
        {t + L"/a.txt", L"a.txt"},         {t + L"/filelink", L"filelink"},
        {t + L"/sub/b.bin", L"b.bin"},     {t + L"/sub/deeper/c.txt", L"c.txt"},
        {t + L"/sublink/b.bin", L"b.bin"}, {t + L"/sublink/deeper/c.txt", L"c.txt"},
        {t + L"/.hidden.txt", L".hidden.txt"}, {t + L"/.hiddendir/x.txt", L"x.txt"},
    };
    EXPECT_EQ(m.files, files);
    // "empty" is listed although no file mentions it, which is why folders have a document of
    // their own. "loop" is absent because the walk does not enter it.
    const std::set<std::wstring> folders{L".hiddendir", L"empty", L"sub", L"sub/deeper", L"sublink",
                                         L"sublink/deeper"};
    EXPECT_EQ(m.folders, folders);
    // filelink counts with the 3 bytes of the file it points to, not with the length of the link's
    // own text.
    EXPECT_EQ(m.totalSize, L"54");  // 3 + 3 + 10 + 0 + 10 + 0 + 6 + 22
}

TEST_F(FolderWalk, TrailingSeparatorAndDotNameTheSameTree) {
    const Manifest plain = Walk(W(top));
    // The paths must be the same as for the plain spelling, so a separator at the end, of either
    // kind, may not be doubled or kept.
    for (const std::wstring& written : {W(top) + L"/", W(top) + L"\\"}) {
        const Manifest m = Walk(written);
        ASSERT_EQ(m.result, 0);
        EXPECT_EQ(m.files, plain.files) << written;
        EXPECT_EQ(m.folders, plain.folders);
    }

    // The working folder belongs to the whole process, so it is saved here and put back before the
    // first check that could leave the test early.
    const fs::path before = fs::current_path();
    fs::current_path(top);
    // The walk itself keeps the folder as given ("./a.txt"); a folder
    // transfer first makes it absolute, which gives the tree's real name.
    const Manifest dot = Walk(L".");
    const std::wstring normalised = RADOZEZ::NormaliseLocalFolder(L".");
    const std::wstring normalisedSlash = RADOZEZ::NormaliseLocalFolder(L"./");
    fs::current_path(before);
    ASSERT_EQ(dot.result, 0);
    EXPECT_EQ(dot.files.count(L"./a.txt"), 1u);
    EXPECT_EQ(dot.files.size(), plain.files.size());
    // Compared with the canonical path, since the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(normalised, W(fs::canonical(top).string()));
    EXPECT_EQ(normalisedSlash, normalised);
    // This is the point of making the folder absolute: "." alone has no usable last part, and the
    // full path ends in "top".
    EXPECT_EQ(RADOZEZ::LocalGetFileName(normalised), L"top");
}

TEST(FolderManifest, EmptyFolderGivesOnlyTheRoots) {
    TempDir temp;
    const Manifest m = Walk(temp.wpath());
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(m.treeRootChildren, 0);
    EXPECT_TRUE(m.files.empty());
    // An empty folder still gets the attribute with the value 0, unlike a failed walk, which
    // leaves it unset.
    EXPECT_EQ(m.totalSize, L"0");
    EXPECT_NE(m.fileText.find(L"<File total_size=\"0\"/>"), std::wstring::npos) << m.fileText;
    EXPECT_NE(m.treeText.find(L"<FolderArgument/>"), std::wstring::npos) << m.treeText;
}

TEST(FolderManifest, FilesBeyondFourGibibytesCountFully) {
    TempDir temp;
    // 5 GiB and 7 bytes, 5368709127 in all. Kept in 32 bits it would shrink to 1073741831, so a
    // narrow size or sum would show in the total.
    const int64_t sparse = (int64_t{5} << 30) + 7;
    {
        const int fd = ::open(temp.sub("big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes up next to no disk space on file
        // systems that support holes.
        ASSERT_EQ(::ftruncate(fd, sparse), 0);
        ::close(fd);
    }
    WriteFile(temp.sub("in/small"), "12345");
    const Manifest m = Walk(temp.wpath());
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(m.totalSize, std::to_wstring(sparse + 5));
}

TEST(FolderManifest, FolderThatCannotBeWalkedGivesMinusOneAndAddsNothing) {
    TempDir temp;
    WriteFile(temp.sub("file"), "x");
    const struct {
        std::string path;
        int error;
    } cases[] = {{temp.sub("missing"), ENOENT}, {temp.sub("file"), ENOTDIR}};
    for (const auto& c : cases) {
        const Manifest m = Walk(W(c.path));
        EXPECT_EQ(m.result, -1) << c.path;
        EXPECT_EQ(m.error, c.error) << c.path;
        // refusal is for names that cannot travel. Here errno alone gives the cause, ENOENT for a
        // missing path or ENOTDIR for a plain file.
        EXPECT_TRUE(m.refusal.empty());
        EXPECT_EQ(m.treeRootChildren, 0);
        EXPECT_TRUE(m.files.empty());
        // Not even a total is written, so a caller cannot mistake the failure for an empty folder.
        EXPECT_TRUE(m.totalSize.empty());
    }
}

TEST(FolderManifest, FolderWhoseListingIsDeniedCountsAsEmpty) {
    // Permissions do not bind root: the walk runs in a child that dropped it.
    TempDir temp;
    WriteFile(temp.sub("closed/secret"), "x");
    WriteFile(temp.sub("open.txt"), "y");
    // The child runs without root's rights, so the temporary folder must be open to others before
    // it can be listed.
    fs::permissions(temp.path(), fs::perms::all);
    fs::permissions(temp.sub("open.txt"), fs::perms::all);
    // Done after the files are written; from here on an ordinary user can neither list nor enter
    // the folder.
    fs::permissions(temp.sub("closed"), fs::perms::none);
    // A failed expectation inside the child would not reach this process, so the child answers
    // with a number: 2 for a failed walk, 3 for wrong folders, 4 for a wrong count of files and 0
    // when all is well.
    const int outcome = velk_test::RunUnprivileged([&] {
        const Manifest m = Walk(temp.wpath());
        if (m.result != 0) return 2;
        // The closed folder is itself listed, because its name comes from the parent; the file
        // inside it is not.
        if (m.folders != std::set<std::wstring>{L"closed"}) return 3;
        return m.files.size() == 1u ? 0 : 4;
    });
    // Access is given back before the check, so the folder can be cleaned up however the test
    // ends.
    fs::permissions(temp.sub("closed"), fs::perms::owner_all);
    EXPECT_EQ(outcome, 0);
}

// Names that XML can carry travel unchanged through the document text.
TEST(FolderManifest, MarkupCharactersInNamesSurviveTheText) {
    TempDir temp;
    // Holds the XML markup characters, both kinds of quote, a tab, a newline, and UTF-8 sequences
    // of two and four bytes.
    const std::string odd = "a&b<c>\"d' e\tf\ng\xC3\xA9\xF0\x9F\x98\x80";
    WriteFile(temp.sub(odd), "z");
    fs::create_directories(temp.sub(odd + "-dir"));
    const Manifest m = Walk(temp.wpath());
    ASSERT_EQ(m.result, 0) << m.error;
    UQXmlDocument reread;
    ASSERT_EQ(reread.Parse(m.fileText), 0);
    // An XML reader turns a raw tab or newline in an attribute into a space. They come back intact
    // only if the writer puts them out as character references.
    EXPECT_EQ(reread.GetRoot().GetChild(0).GetAttribute(L"name"), W(odd));
    EXPECT_EQ(reread.GetRoot().GetChild(0).GetAttribute(L"path"), temp.wpath() + L"/" + W(odd));
    UQXmlDocument tree;
    ASSERT_EQ(tree.Parse(m.treeText), 0);
    EXPECT_EQ(tree.GetRoot().GetChild(0).GetAttribute(L"name"), W(odd + "-dir"));
}

TEST(FolderManifest, NamesThatCannotTravelAreRefusedAndNamed) {
    const struct {
        // The raw bytes on disk; shown is how the refusal has to print them, with bytes or control
        // characters that cannot be displayed written as \x and two hex digits, and a backslash
        // left as it is.
        std::string name;
        std::wstring shown;
        std::wstring problem;
        bool folder;
    } cases[] = {
        {"bad\xFF\xFEname", L"bad\\xFF\\xFEname", L"not valid UTF-8", false},
        {"ctl\x01name", L"ctl\\x01name", L"a character XML cannot carry", false},
        {"esc\x1B", L"esc\\x1B", L"a character XML cannot carry", true},
        {"back\\slash", L"back\\slash", L"a backslash", false},
    };
    for (const auto& c : cases) {
        TempDir temp;
        WriteFile(temp.sub("fine.txt"), "ok");
        // Folder names go into the other document, so one case checks that they are refused by the
        // same rule.
        if (c.folder) {
            fs::create_directories(temp.sub("deep/" + c.name));
        } else {
            WriteFile(temp.sub("deep/" + c.name), "x");
        }
        // Below a name that begins with a dot, names are checked as anywhere.
        WriteFile(temp.sub(".hidden/" + c.name), "x");
        const Manifest m = Walk(temp.wpath());
        EXPECT_EQ(m.result, -1) << c.name;
        // EILSEQ tells a refused name apart from a folder that could not be opened.
        EXPECT_EQ(m.error, EILSEQ);
        EXPECT_NE(m.refusal.find(temp.wpath() + L"/deep/" + c.shown), std::wstring::npos)
            << m.refusal;
        EXPECT_NE(m.refusal.find(c.problem), std::wstring::npos) << m.refusal;
        // Both bad names are in the one message, so the walk must go on after the first refusal
        // and gather the others.
        EXPECT_NE(m.refusal.find(temp.wpath() + L"/.hidden/" + c.shown), std::wstring::npos) << m.refusal;
    }
}

TEST(FolderManifest, ManyRefusedNamesGiveABoundedMessage) {
    TempDir temp;
    // 40 bad names, of which "and 30 more" leaves room for 10 to be named in full; that is what
    // keeps the message short.
    for (int i = 0; i < 40; ++i) WriteFile(temp.sub("n" + std::to_string(i) + "\x02"), "");
    const Manifest m = Walk(temp.wpath());
    ASSERT_EQ(m.result, -1);
    EXPECT_NE(m.refusal.find(L"and 30 more"), std::wstring::npos) << m.refusal;
    EXPECT_LT(m.refusal.size(), 2000u);
}

TEST(FolderManifest, TopFolderTextXmlCannotCarryIsRefused) {
    // The literal is in two pieces because \x takes as many hex digits as follow: written
    // together, \x01b would be the single character 0x1B.
    const Manifest m = Walk(
        L"/tmp/a\x01"
        L"b");
    EXPECT_EQ(m.result, -1);
    // Nothing here creates this folder, so EILSEQ instead of ENOENT shows that the text is checked
    // before the folder is opened.
    EXPECT_EQ(m.error, EILSEQ);
    EXPECT_NE(m.refusal.find(L"/tmp/a\\x01b"), std::wstring::npos) << m.refusal;
}

// The marking rule, on the children of a file-list root and on a selection.
TEST(MarkingRule, MarksTheLeadingEntriesFinished) {
    // The count is held within the number of entries: -1 marks nothing, 9 of 5 marks all five, and
    // 3 on an empty list does nothing. Entries beyond the count get an explicit 0.
    const struct {
        int entries;
        long finished;
        std::wstring marks;
    } cases[] = {
        {5, 2, L"11000"}, {5, -1, L"00000"}, {5, 0, L"00000"}, {5, 5, L"11111"},
        {5, 9, L"11111"}, {1, 1, L"1"},      {0, 3, L""},
    };
    for (const auto& c : cases) {
        // MarkChildren and MarkNodes have to agree, so each case runs through both.
        for (const bool bySelection : {false, true}) {
            UQXmlDocument doc;
            UQXmlNode root = doc.CreateNode(L"File");
            for (int i = 0; i < c.entries; ++i) {
                UQXmlNode child = doc.CreateNode(L"File");
                // An earlier mark is replaced, not kept.
                child.SetAttribute(L"IsFinished", L"1");
                // Lets the XPath below find the children; the root has the same element name but
                // no type, so it is not selected.
                child.SetAttribute(L"type", L"1");
                root.AddChild(child);
            }
            if (bySelection) {
                VELK::MarkNodes(doc.SelectNodes(L"//*[@type='1']", nullptr), c.finished);
            } else {
                VELK::MarkChildren(root, c.finished);
            }
            std::wstring marks;
            for (int i = 0; i < root.GetChildCount(); ++i)
                marks += root.GetChild(i).GetAttribute(L"IsFinished");
            EXPECT_EQ(marks, c.marks) << c.entries << " entries, " << c.finished
                                      << (bySelection ? " (selection)" : " (children)");
        }
    }
}

TEST(XmlText, AcceptsWhatXmlCarries) {
    // Below 0x20, XML allows just tab, newline and carriage return. 0xFFFE, 0xFFFF and a lone
    // surrogate such as 0xD800 are ruled out, and 0x110000 is one past the last code point.
    // U+1F600 fits in one wchar_t here because the type has 32 bits on this platform.
    const struct {
        std::wstring text;
        bool ok;
    } cases[] = {
        {L"plain", true},
        {L"tab\tnl\ncr\r", true},
        {L"\x7F\xE9\x1F600", true},
        {L"\x01", false},
        {L"\x0B", false},
        {L"\xFFFE", false},
        {L"\xFFFF", false},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), false},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), false},
    };
    for (const auto& c : cases) EXPECT_EQ(VELK::IsXmlText(c.text), c.ok);
}

}  // namespace
