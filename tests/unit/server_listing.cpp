// The listing and structure documents are written directly; their text
// must stay what the XML tree (libxml2) writes for the same entries, markup
// characters, white space and characters beyond ASCII included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixtures/TempDir.h"
#include "storage/Disks.h"

#include "Log.h"
#include "command/Documents.h"
#include "platform/CharacterSets.h"
#include "protocol/CommandDocument.h"
#include "storage/Tree.h"
#include "support/RuntimeStrings.h"
#include "xml/UQXmlDocument.h"

namespace {

using VELK_Server::EntryInfo;
using VELK_Server::RemotePath;

// What the document tree writes for a listing.
std::wstring TreeListing(const std::wstring& folderText, const std::vector<EntryInfo>& entries,
                         bool files) {
    // The expected text is built through the library's tree, so the escaping in it is libxml2's
    // and not a second copy of the rules under test.
    RADOZEZ::UQXmlDocument document;
    RADOZEZ::UQXmlNode root = document.CreateNode(L"listing");
    root.SetAttribute(L"kind", files ? L"files" : L"folders");
    root.SetAttribute(L"path", folderText);
    // The children's paths need exactly one backslash after the folder: "D:\" and "D:" both give
    // "D:\a.txt". The root's own path attribute above keeps the text as it was asked for.
    std::wstring prefix = folderText;
    while (!prefix.empty() && prefix.back() == L'\\') prefix.pop_back();
    for (const EntryInfo& info : entries) {
        // A listing holds one kind of entry, so files are skipped when folders are wanted and the
        // other way round.
        if (info.isFolder == files) continue;
        RADOZEZ::UQXmlNode entry = document.CreateNode(L"entry");
        const std::wstring name = RADOZEZ::Utf8ToWide(info.name);
        // Whole texts are compared, and attributes are written in the order they were set. The
        // direct writer must therefore keep to name, type, size, modified, path.
        entry.SetAttribute(L"name", name);
        entry.SetAttribute(L"type", info.isFolder ? L"folder" : L"file");
        entry.SetAttribute(L"size", RADOZEZ::NumberToWString(static_cast<long long>(info.size)));
        entry.SetAttribute(L"modified", RADOZEZ::Utf8ToWide(VELK_Server::IsoTime(info.modified)));
        entry.SetAttribute(L"path", prefix + L'\\' + name);
        root.AddChild(entry);
    }
    return document.ToText();
}

// The time is in whole seconds since 1970.
EntryInfo Entry(const std::string& name, bool folder, int64_t size, time_t when) {
    EntryInfo entry;
    entry.name = name;
    entry.isFolder = folder;
    entry.size = size;
    entry.modified.tv_sec = when;
    return entry;
}

TEST(ServerListing, DirectTextEqualsTheTreesText) {
    // The rows reach for the ends of the ranges: the largest 64-bit size, the time 0, the last
    // second of the first day, and 4102444800, the start of 2100, which no longer fits a signed
    // 32-bit time. The name ending in "&amp;" holds those characters literally and must be escaped
    // again. The literal is split before "de" because d and e are hex digits and would otherwise
    // join the escape \xb6.
    const std::vector<EntryInfo> entries = {
        Entry("a.txt", false, 5, 1714566896),
        Entry("a&b<c>\"d'e", false, 0, 0),
        Entry("tab\there\nand\rreturn", false, 1, 86399),
        Entry("\xc3\xbcnic\xc3\xb6" "de \xe4\xb8\xad\xe6\x96\x87", true, 0, 1000000000),
        Entry("astral \xf0\x9f\x98\x80", false, 9223372036854775807LL, 4102444800),
        Entry("sub", true, 0, 1714566896),
        Entry("]]>&amp;", true, 0, 7),
    };
    // Paths with and without a backslash at the end both occur, as does the bare drive, since the
    // joining of folder and name differs between them.
    const std::wstring folders[] = {L"D:\\docs", L"D:\\", L"D:", L"D:\\a&b\\\"q\"\\",
                                    L"D:\\\x4e2d\\\U0001F600"};
    for (const std::wstring& folderText : folders) {
        RemotePath folder;
        folder.text = folderText;
        for (const bool files : {true, false}) {
            EXPECT_EQ(VELK_Server::FolderListing(folder, entries, files),
                      TreeListing(folderText, entries, files))
                << RADOZEZ::WideToUtf8(folderText) << (files ? " files" : " folders");
            // A root without children is a case of its own, because XML can write such an element
            // as a single tag.
            const std::vector<EntryInfo> none;
            EXPECT_EQ(VELK_Server::FolderListing(folder, none, files),
                      TreeListing(folderText, none, files));
        }
    }
}

// The tree below folder into element, one folder listing at a time (not
// through the walk): folders as elements with their entries, links to
// folders left out as walks leave them.
void AddBelow(RADOZEZ::UQXmlDocument& document, RADOZEZ::UQXmlNode element,
              const RemotePath& folder, int64_t& total, int64_t& files) {
    std::vector<EntryInfo> entries;
    // ASSERT may be used only in functions that return void, which is why the totals travel
    // through references. A failure here returns from this one level and marks the test as failed;
    // the callers go on.
    ASSERT_FALSE(VELK_Server::ListFolder(folder, entries));
    for (const EntryInfo& entry : entries) {
        // Besides matching the walk, this ends the recursion: the test puts a link to "." in the
        // top folder, and following it would never finish. A link to a file is not a folder and
        // stays in as a file.
        if (entry.isFolder && entry.isLink) continue;
        const RemotePath path = folder.Child(entry.name);
        RADOZEZ::UQXmlNode node = document.CreateNode(entry.isFolder ? L"Folder" : L"File");
        node.SetAttribute(L"type", entry.isFolder ? L"0" : L"1");
        node.SetAttribute(L"name", RADOZEZ::Utf8ToWide(entry.name));
        node.SetAttribute(L"path", path.text);
        // Folders carry no size attribute, so the direct text must leave it out for them too.
        if (!entry.isFolder)
            node.SetAttribute(L"size", RADOZEZ::NumberToWString(static_cast<long long>(entry.size)));
        node.SetAttribute(L"modified", RADOZEZ::Utf8ToWide(VELK_Server::IsoTime(entry.modified)));
        // The nodes are handles, passed by value: what is added to this copy appears in the
        // document it came from.
        element.AddChild(node);
        if (entry.isFolder) {
            AddBelow(document, node, path, total, files);
        } else {
            // Files at every depth add to the same two totals; folders add nothing.
            total += entry.size;
            ++files;
        }
    }
}

// What the document tree writes for the structure of folder.
std::wstring TreeStructure(const RemotePath& folder, const std::wstring& name) {
    RADOZEZ::UQXmlDocument document;
    RADOZEZ::UQXmlNode root = document.CreateNode(L"Folder");
    root.SetAttribute(L"type", L"0");
    root.SetAttribute(L"name", name);
    // The trimmed path is used for the attribute and, below, for the folder that is walked, so
    // that the children's paths grow from the same text as the root's.
    root.SetAttribute(L"path", folder.Trimmed());
    RemotePath top = folder;
    top.text = folder.Trimmed();
    int64_t total = 0;
    int64_t files = 0;
    AddBelow(document, root, top, total, files);
    // The totals are known only after the walk, yet they stand in the root's start tag, before all
    // the entries. A writer of plain text has to make room for them or add the start last.
    root.SetAttribute(L"total_size", RADOZEZ::NumberToWString(static_cast<long long>(total)));
    root.SetAttribute(L"file_count", RADOZEZ::NumberToWString(static_cast<long long>(files)));
    // These two values must equal the arguments of TakeText in the test, 4242 and 256.
    root.SetAttribute(L"port", L"4242");
    root.SetAttribute(L"window", L"256");
    return document.ToText();
}

// The paths of one case share their first component, from which the test takes the folder that
// gets the links and the FIFO. The requests are remote paths on disk D; the test adds the disk's
// root to them in two spellings.
struct StructureCase {
    const char* label;
    std::vector<std::string> files;    // relative paths; the content is the path
    std::vector<std::string> folders;  // empty folders
    std::vector<std::wstring> requests;
};

// A folder of many nested levels, each with a file.
StructureCase DeepCase() {
    // The second request starts three levels below the top, so the document's root is then a
    // folder from the middle of the chain.
    StructureCase deep{"deep", {}, {}, {L"D:\\deep", L"D:\\deep\\l0\\l1\\l2"}};
    std::string path = "deep";
    // The path grows with each turn, giving deep/l0/f0, deep/l0/l1/f1 and so on. After the loop it
    // names the deepest folder, l39, which also gets an empty folder.
    for (int level = 0; level < 40; ++level) {
        path += "/l" + std::to_string(level);
        deep.files.push_back(path + "/f" + std::to_string(level));
    }
    deep.folders.push_back(path + "/bottom");
    return deep;
}

// Many folders, wide and nested, so that several are read at once.
StructureCase WideCase() {
    StructureCase wide{"wide", {}, {}, {L"D:\\w"}};
    for (int i = 0; i < 60; ++i) {
        // The remainder in front makes the name order differ from the order of creation: f0_0 and
        // f0_7 sort together, ahead of f1_1.
        const std::string folder = "w/f" + std::to_string(i % 7) + "_" + std::to_string(i);
        // A folder gets 0 to 3 files of its own. When i is a multiple of 4 it gets none here, but
        // then the last line gives it an empty subfolder, so each of the 60 folders comes into
        // being.
        for (int j = 0; j < i % 4; ++j) wide.files.push_back(folder + "/x" + std::to_string(j));
        if (i % 5 == 0) wide.files.push_back(folder + "/n/m/leaf");
        if (i % 4 == 0) wide.folders.push_back(folder + "/empty" + std::to_string(i));
    }
    return wide;
}

// Stamps files and folders with times several seconds apart, some shared,
// so that the times a document carries differ within a folder.
void StampTimes(const std::string& root) {
    // A list of folders still to visit takes the place of recursion. The root itself is read but
    // not stamped.
    std::vector<std::string> pending = {root};
    long long second = 1714566896;
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        // The names are gathered first, so the descriptor is closed before the entries are
        // touched.
        std::vector<std::string> names;
        int error = 0;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        VELK_Server::ForEachName(fd, [&](const std::string& name) { names.push_back(name); },
                                 error);
        ::close(fd);
        for (const std::string& name : names) {
            const std::string full = folder + "/" + name;
            struct stat status {};
            // lstat looks at the link and not at its target. Links are then skipped, because
            // utimensat without flags would follow them: one leads out of the temporary folder and
            // would change the time of something outside it.
            ASSERT_EQ(::lstat(full.c_str(), &status), 0);
            if (S_ISLNK(status.st_mode)) continue;
            if (S_ISDIR(status.st_mode)) pending.push_back(full);
            second += (second % 3 == 0) ? 0 : 7;
            // The first value is the access time and the second the modification time. The
            // fraction goes on the latter, so the document's time text has to treat it as IsoTime
            // does.
            const timespec times[2] = {{second, 0}, {second, 123456789}};
            // Stamping an entry leaves the modification time of its parent alone, so a folder can
            // be stamped before its contents are.
            ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
        }
    }
}

TEST(ServerStructure, DirectTextEqualsTheTreesText) {
    // Names such as "&lt;&#10;" look like references but are plain characters on disk, and must
    // come back as such. "\xef\xbf\xbf" is U+FFFF, which XML does not allow, so both writers have
    // to agree on what becomes of it. A backslash is an ordinary character in a Linux name but the
    // separator of remote paths.
    const StructureCase cases[] = {
        {"markup",
         {"t/a&b<c>\"q\"'/f&amp;.txt", "t/a&b<c>\"q\"'/sub dir/deep/x", "t/z",
          "t/]]>", "t/&lt;&#10;", "t/'apos'", "t/.hidden"},
         {"t/empty"},
         {L"D:\\t", L"D:\\t\\\\", L"D:\\t\\a&b<c>\"q\"'", L"D:\\t\\empty"}},
        {"beyond ASCII",
         {"u/\xe4\xb8\xad\xe6\x96\x87/\xc3\xbc \xc3\xb6.bin", "u/astral \xf0\x9f\x98\x80/x",
          "u/\xf0\x9f\x98\x80\xf0\x9f\x98\x81/\xe4\xb8\xad", "u/nb\xc2\xa0sp", "u/\xef\xbf\xbf"},
         {"u/\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xb9"},
         {L"D:\\u", L"D:\\u\\\x4e2d\x6587", L"D:\\u\\astral \U0001F600"}},
        {"backslashes and blanks",
         {"b/back\\slash", "b/trailing\\\\/x\\", "b/ lead and trail /f ", "b/a b  c"},
         {"b/\\", "b/only empty/e1/e2"},
         {L"D:\\b", L"D:\\b\\only empty"}},
        {"empty folder", {}, {"e"}, {L"D:\\e", L"D:\\e\\"}},
        DeepCase(),
        WideCase(),
    };
    for (const StructureCase& test : cases) {
        velk_test::TempDir disk;
        for (const std::string& name : test.files)
            velk_test::WriteFile(disk.sub(name), name + std::string(name.size() % 5, 'x'));
        for (const std::string& folder : test.folders) {
            // Makes each parent in turn: for "b/only empty/e1/e2" these are b, "b/only empty" and
            // "b/only empty/e1". A parent may exist already, so its result is not checked; the
            // folder itself must be new, and the ASSERT below sees to that.
            for (size_t slash = folder.find('/'); slash != std::string::npos;
                 slash = folder.find('/', slash + 1))
                ::mkdir(disk.sub(folder.substr(0, slash)).c_str(), 0755);
            ASSERT_EQ(::mkdir(disk.sub(folder).c_str(), 0755), 0) << folder;
        }
        // Links: to a file inside the disk (a file then), to a folder and
        // out of the disk (both left out of walks); a FIFO (left out).
        const std::string& first = test.files.empty() ? test.folders[0] : test.files[0];
        // For the case with no files the first name is "e", which has no slash; find then gives
        // npos and substr returns the whole name.
        const std::string top = first.substr(0, first.find('/'));
        // A link's target is read from the folder the link is in. Here "." is the top folder
        // itself, and "../.." climbs past the disk's root to its parent.
        ASSERT_EQ(::symlink(".", disk.sub(top + "/to self").c_str()), 0);
        ASSERT_EQ(::symlink("../..", disk.sub(top + "/to outside").c_str()), 0);
        if (!test.files.empty()) {
            // The top folder and its slash are cut off, as the target is relative to the top
            // folder: "t/z" would become "z".
            ASSERT_EQ(::symlink(first.substr(top.size() + 1).c_str(), disk.sub(top + "/to file").c_str()),
                      0);
        }
        // Opening a FIFO to read would block until someone writes to it, so a walk has to
        // recognise it by its status.
        ASSERT_EQ(::mkfifo(disk.sub(top + "/fifo").c_str(), 0644), 0);
        // Comes after the last entry is made, because creating an entry sets its folder's
        // modification time anew.
        StampTimes(disk.path());

        VELK_Server::DiskTable disks;
        std::string why;
        ASSERT_TRUE(disks.Add(L'D', disk.path(), why)) << why;
        std::vector<std::wstring> requests = test.requests;
        // Both spellings name the root of the disk and must be accepted, with and without the
        // backslash.
        requests.push_back(L"D:\\");
        requests.push_back(L"D:");
        for (const std::wstring& text : requests) {
            RemotePath folder;
            ASSERT_TRUE(VELK_Server::ParseRemotePath(disks, text, folder, why)) << why;
            VELK_Server::StructureDocument document;
            int error = 0;
            ASSERT_TRUE(document.Read(folder, error)) << test.label << ": " << error;
            // The root of a disk has no name of its own in the path, so its document is expected
            // to carry the drive, "D:".
            const std::wstring name =
                folder.IsRoot() ? std::wstring(L"D:") : RADOZEZ::Utf8ToWide(folder.Name());
            // TreeStructure reads the disk again by itself, so nothing may change the files
            // between the two reads.
            EXPECT_EQ(document.TakeText(4242, 256), TreeStructure(folder, name))
                << test.label << ": " << RADOZEZ::WideToUtf8(text);
        }
    }
}

// Subfolders are read ahead of the walk; what the walk logs about them must
// still come in the walk's order.
TEST(ServerStructure, WalkLogsInWalkOrder) {
    velk_test::TempDir disk;
    std::vector<std::wstring> order;
    // Starting at 100 keeps the numbers at three digits, so the order by name, d100 to d139, is
    // the order of the loop. With d2 and d10 the two would differ.
    for (int i = 0; i < 40; ++i) {
        const std::string folder = "t/d" + std::to_string(100 + i);
        // The control character is one XML 1.0 cannot hold, so the walk has to leave the name out
        // and log the folder it is in.
        velk_test::WriteFile(disk.sub(folder + "/bad\x01name"), "x");
        order.push_back(L"D:\\t\\d" + std::to_wstring(100 + i));
        // Each third folder has a second such name one level down. Its line is expected right
        // after its parent's and before the next folder's, which gives 40 + 14 = 54 lines.
        if (i % 3 == 0) {
            velk_test::WriteFile(disk.sub(folder + "/sub/bad\x02"), "x");
            order.push_back(order.back() + L"\\sub");
        }
    }
    VELK_Server::DiskTable disks;
    std::string why;
    ASSERT_TRUE(disks.Add(L'D', disk.path(), why)) << why;
    RemotePath folder;
    ASSERT_TRUE(VELK_Server::ParseRemotePath(disks, L"D:\\t", folder, why)) << why;
    VELK_Server::SetLogLevel(VELK_Server::LogLevel::kDebug);
    testing::internal::CaptureStderr();
    VELK_Server::StructureDocument document;
    int error = 0;
    // The result is kept and checked later. An ASSERT at this point could return with stderr still
    // captured and the log level still at debug, and the tests that follow would inherit both.
    const bool read = document.Read(folder, error);
    const std::string log = testing::internal::GetCapturedStderr();
    VELK_Server::SetLogLevel(VELK_Server::LogLevel::kInfo);
    ASSERT_TRUE(read) << error;
    size_t at = 0;
    for (const std::wstring& text : order) {
        // The colon at the end tells a folder from its subfolder: "D:\t\d100: " is not found in
        // the line for "D:\t\d100\sub: ".
        const std::string line = "cannot carry in " + RADOZEZ::WideToUtf8(text) + ": ";
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        // The next search starts behind this match, so a line that was logged too early is not
        // found and the test fails.
        at = found + line.size();
    }
}

TEST(ServerStructure, RefusesWhatIsNoFolder) {
    velk_test::TempDir disk;
    velk_test::WriteFile(disk.sub("file"), "x");
    VELK_Server::DiskTable disks;
    std::string why;
    ASSERT_TRUE(disks.Add(L'D', disk.path(), why)) << why;
    // The paths are well formed, so parsing accepts them and it is Read that fails. Going through
    // a file gives ENOTDIR, the same as naming the file itself; only a name absent from a real
    // folder gives ENOENT.
    const struct {
        const wchar_t* text;
        int error;
    } cases[] = {{L"D:\\file", ENOTDIR}, {L"D:\\missing", ENOENT}, {L"D:\\file\\below", ENOTDIR}};
    for (const auto& test : cases) {
        RemotePath folder;
        ASSERT_TRUE(VELK_Server::ParseRemotePath(disks, test.text, folder, why)) << why;
        VELK_Server::StructureDocument document;
        int error = 0;
        EXPECT_FALSE(document.Read(folder, error));
        EXPECT_EQ(error, test.error) << RADOZEZ::WideToUtf8(test.text);
    }
}

// A large folder's entries are read by several threads: every entry still
// comes with its own size, in name order.
TEST(ServerListing, LargeFoldersListEveryEntryWithItsOwnStatus) {
    velk_test::TempDir disk;
    // With the folder "sub" the listing has 3002 entries.
    constexpr int kFiles = 3001;
    for (int i = 0; i < kFiles; ++i)
        velk_test::WriteFile(disk.sub("big/f" + std::to_string(i)), std::string(i % 97, 'x'));
    ASSERT_EQ(::mkdir(disk.sub("big/sub").c_str(), 0755), 0);
    VELK_Server::DiskTable disks;
    std::string why;
    ASSERT_TRUE(disks.Add(L'D', disk.path(), why)) << why;
    RemotePath folder;
    ASSERT_TRUE(VELK_Server::ParseRemotePath(disks, L"D:\\big", folder, why)) << why;
    std::vector<EntryInfo> entries;
    ASSERT_FALSE(VELK_Server::ListFolder(folder, entries));
    // Stops here on a wrong count, before the order and the sizes are looked at.
    ASSERT_EQ(entries.size(), static_cast<size_t>(kFiles + 1));
    // Strictly less, so a name listed twice fails as well as one out of place. The order is by
    // bytes: f10 comes before f2.
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].name, entries[i].name);
    for (const EntryInfo& entry : entries) {
        // Has to be sorted out before the number is read, since stoi would throw on "ub".
        if (entry.name == "sub") {
            EXPECT_TRUE(entry.isFolder);
            continue;
        }
        EXPECT_FALSE(entry.isFolder) << entry.name;
        // The size follows from the name, so a status given to the wrong entry shows: f100 must
        // have 3 bytes and f1000 must have 30.
        EXPECT_EQ(entry.size, std::stoi(entry.name.substr(1)) % 97) << entry.name;
    }
}


// The folders' listing leaves files out without reading their status; the
// folders it gives must be those of the whole listing, links to folders
// inside the disk among them.
TEST(ServerListing, FoldersOnlyGivesTheFoldersOfTheWholeListing) {
    velk_test::TempDir disk;
    velk_test::WriteFile(disk.sub("mix/a file"), "abc");
    velk_test::WriteFile(disk.sub("mix/z file"), "");
    ASSERT_EQ(::mkdir(disk.sub("mix/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(disk.sub("mix/sub/inner").c_str(), 0755), 0);
    struct Link {
        const char* name;
        const char* target;
    };
    const Link links[] = {
        {"to sub", "sub"},            // a folder inside the disk: a folder
        {"to inner", "sub/inner"},    // the same, one level down
        {"to file", "a file"},        // a file: not in the folders' listing
        {"to outside", "../.."},      // outside the disk: left out
        {"dangling", "no such name"}, // nothing: left out
    };
    for (const Link& link : links)
        ASSERT_EQ(::symlink(link.target, disk.sub(std::string("mix/") + link.name).c_str()), 0) << link.name;
    VELK_Server::DiskTable disks;
    std::string why;
    ASSERT_TRUE(disks.Add(L'D', disk.path(), why)) << why;
    RemotePath folder;
    ASSERT_TRUE(VELK_Server::ParseRemotePath(disks, L"D:\\mix", folder, why)) << why;
    std::vector<EntryInfo> all, folders;
    ASSERT_FALSE(VELK_Server::ListFolder(folder, all));
    // The last argument asks for folders only.
    ASSERT_FALSE(VELK_Server::ListFolder(folder, folders, true));
    std::vector<std::string> expected, got;
    // Only folders are compared, so this check holds whether or not the short listing drops every
    // file.
    for (const EntryInfo& e : all)
        if (e.isFolder) expected.push_back(e.name);
    for (const EntryInfo& e : folders)
        if (e.isFolder) got.push_back(e.name);
    // The names are also spelled out, because the two listings could agree and both be wrong.
    // "inner" is missing since it lies a level further down; the link to it counts as a folder of
    // this level.
    EXPECT_EQ(expected, (std::vector<std::string>{"sub", "to inner", "to sub"}));
    EXPECT_EQ(got, expected);
    // Comparing the texts covers the sizes, times and paths too, which the lists of names do not.
    EXPECT_EQ(VELK_Server::FolderListing(folder, folders, false), VELK_Server::FolderListing(folder, all, false));
}

}  // namespace

namespace {

TEST(ServerDocuments, ElementsAndAttributesAreCountedBeforeTheParse) {
    using VELK_Server::MarkupCheck;
    // The first number limits the elements of the whole text, the second the attributes of a
    // single element. A count equal to its limit is still within it.
    struct Case {
        const wchar_t* text;
        size_t elements;
        size_t attributes;
        MarkupCheck check;
    };
    // The third row has two real elements, but the <x> in the comment is counted too, and 3 is
    // over the limit of 2. Two elements with two attributes each pass a limit of 2, as attributes
    // are not added up across elements. The rows for declarations and broken markup have generous
    // limits, so it is the form and not a count that decides them.
    const Case cases[] = {
        {L"<?xml version=\"1.0\"?><a><b/></a>", 2, 32, MarkupCheck::kWithin},
        {L"<?xml version=\"1.0\"?><a><b/></a>", 1, 32, MarkupCheck::kTooManyElements},
        // a comment's text counts: an upper bound
        {L"<a><!-- <x> --><b></b></a>", 2, 32, MarkupCheck::kTooManyElements},
        {L"<a>&lt;b&gt;</a>", 1, 32, MarkupCheck::kWithin},  // escaped markup is text
        {L"", 0, 32, MarkupCheck::kWithin},
        {L"<a x=\"1\" y='2'/>", 1, 2, MarkupCheck::kWithin},
        {L"<a x=\"1\" y='2' z = \"3\"/>", 1, 2, MarkupCheck::kTooManyAttributes},
        {L"<a><b x=\"1\" y=\"2\"/><c x=\"1\" y=\"2\"/></a>", 3, 2, MarkupCheck::kWithin},
        {L"<a><b x=\"1\" y=\"2\" z=\"3\"></b></a>", 3, 2, MarkupCheck::kTooManyAttributes},
        // "=" inside a value, of either quote, is no attribute
        {L"<a x=\"a=b='c'\" y='\"=\"'/>", 1, 2, MarkupCheck::kWithin},
        // the declaration's pseudo-attributes and a processing instruction's are none
        {L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><?p a=\"1\" b=\"2\"?><a x=\"1\"/>", 3, 1,
         MarkupCheck::kWithin},
        {L"<a><![CDATA[<x a=\"1\" b=\"2\">]]></a>", 2, 1, MarkupCheck::kWithin},
        // a quote in a comment or in text hides no element after it
        {L"<r><!-- ' --><a/>it's<b/><c/></r>", 3, 32, MarkupCheck::kTooManyElements},
        {L"<a>x=\"1\" y=\"2\"</a>", 1, 1, MarkupCheck::kWithin},  // text is no tag
        {L"</a x=\"1\" y=\"2\">", 0, 1, MarkupCheck::kWithin},     // end tags count nothing
        {L"<!DOCTYPE a [<!ATTLIST a x CDATA \"1\">]><a/>", 16, 32, MarkupCheck::kDeclaration},
        {L"<a/><!ELEMENT a ANY>", 16, 32, MarkupCheck::kDeclaration},
        {L"<a x=\"<b/>\"/>", 16, 32, MarkupCheck::kNotWellFormed},
        {L"<a x=\"1\" <b/>", 16, 32, MarkupCheck::kNotWellFormed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VELK_Server::CheckMarkup(c.text, {c.elements, c.attributes}), c.check)
            << RADOZEZ::WideToUtf8(c.text) << " " << c.elements << " " << c.attributes;
}

// A request read without the parse holds what libxml2 reads from it;
// every other form is left to the parse.
TEST(ServerDocuments, PlainRequestsReadAsTheParseReadsThem) {
    // The head ends right after the word "command", so each body has to bring its own blank. An
    // empty body gives a command with no attributes, and one that starts with "s" changes the
    // element's name.
    const std::wstring head =
        L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request_command><command";
    const std::wstring tail = L"/></request_command>\n";
    const std::wstring values[] = {
        L"",
        L"D:\\share\\docs",
        L"a&b<c>d\"e'f",
        L"\t\n\r mixed \r\n",
        L"D:\\共享\\文档",
        L"\U0001F600 \u00e9",
        L"it's > 2",
        L"&#10;&amp;",
    };
    struct Case {
        std::wstring text;
        bool plain;
    };
    std::vector<Case> cases;
    // What the library writes reads plain, whatever the values hold.
    for (const std::wstring& value : values) {
        // Each value is used in two attributes of one command, and below it also goes in through
        // the pointer that is null here, so both ways of building a command are covered.
        cases.push_back(
            {VELK::BuildCommand(VELK::CommandType::kMk, nullptr,
                                {{L"source_path", value}, {L"batch", L"0"}, {L"path", value}}),
             true});
        cases.push_back(
            {VELK::BuildCommand(VELK::CommandType::kLogin, &value, {{L"user", value}}), true});
    }
    // False does not mean that the request is bad, only that it is not in the one plain form.
    // Single quotes or two blanks are good XML, and such texts are left to the parse.
    const std::pair<const wchar_t*, bool> bodies[] = {
        {L"", true},
        {L" cmdType=\"4\" a=\"&apos;&lt;&gt;&quot;&#9;&#13;\"", true},
        {L" cmdType=\"4\" a=\"1\" a=\"2\"", false},  // a repeated name: the parse refuses it
        {L" cmdType=\"4\" a=\"x\ty\"", false},       // white space the parse normalises
        {L" cmdType=\"4\" a=\"x\ny\"", false},
        {L" cmdType=\"4\" a=\"&#x41;\"", false},  // references of other forms
        {L" cmdType=\"4\" a=\"&#65;\"", false},
        {L" cmdType=\"4\" a=\"&unknown;\"", false},
        {L" cmdType=\"4\" a=\"&amp\"", false},
        {L" cmdType=\"4\" a=\"<\"", false},
        {L" cmdType=\"4\" a='1'", false},     // single quotes
        {L" cmdType=\"4\"  a=\"1\"", false},  // two blanks
        {L" cmdType = \"4\"", false},
        {L" cmdType=\"4\" x:a=\"1\"", false},  // a prefixed name
        {L" cmdType=\"4\" 1a=\"1\"", false},
        {L" cmdType=\"4\" a=\"\u0085\"", false},  // C1 control
        {L" cmdType=\"4\" a=\"\x7f\"", false},
        {L" cmdType=\"4\" a=\"\ufffe\"", false},
        {L" cmdType=\"4\" a=\"1", false},  // no closing quote
        {L" cmdType=\"4\"a=\"1\"", false},
    };
    for (const auto& [body, plain] : bodies) cases.push_back({head + body + tail, plain});
    // The names a0 to a39 all differ, so it is their number and not a repeated name that makes
    // this request not plain.
    std::wstring many;
    for (int i = 0; i < 40; ++i) many += L" a" + std::to_wstring(i) + L"=\"1\"";
    cases.push_back({head + many + tail, false});  // more attributes than a command has
    // Other forms of the document.
    cases.push_back({head + L" cmdType=\"4\"/></request_command>", false});
    // The plain form ends in exactly one line break: none, as in the row before, is turned away,
    // and so are two.
    cases.push_back({head + L" cmdType=\"4\"/></request_command>\n\n", false});
    cases.push_back(
        {L"<?xml version=\"1.0\"?>\n<request_command><command cmdType=\"4\"" + tail, false});
    cases.push_back({head + L" cmdType=\"4\"></command></request_command>\n", false});
    cases.push_back({head + L"s cmdType=\"4\"" + tail, false});

    for (const Case& c : cases) {
        SCOPED_TRACE(RADOZEZ::WideToUtf8(c.text));
        VELK_Server::RequestAttributes attributes;
        ASSERT_EQ(VELK_Server::ReadPlainRequest(c.text, attributes), c.plain);
        // Nothing to compare in this case, and some of these texts, such as the one with an open
        // quote, would not parse at all.
        if (!c.plain) continue;
        RADOZEZ::UQXmlDocument parsed;
        ASSERT_EQ(parsed.Parse(c.text), 0);
        const RADOZEZ::UQXmlNode command = parsed.GetRoot().GetChild(0);
        size_t count = 0;
        // Counts the attributes in libxml2's own list. The loop below asks only for names the
        // plain reader returned, so without the count an attribute it lost would go unnoticed.
        for (const xmlAttr* a = command.Raw()->properties; a != nullptr; a = a->next) ++count;
        EXPECT_EQ(attributes.size(), count);
        for (const auto& [name, value] : attributes)
            EXPECT_EQ(value, command.GetAttribute(name)) << RADOZEZ::WideToUtf8(name);
    }
}

}  // namespace
