// velk-server's command side, against the real program: every command type,
// its answer form and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "fixtures/ServerProcess.h"
#include "server_client.h"
#include "xml/UQXmlDocument.h"

namespace {

using namespace server_test;

// The attributes are kept as the text the server sent, so tests compare sizes as strings ("5") and
// convert them where a number is needed.
struct Entry {
    std::string type;
    std::string size;
    std::string modified;
    std::string path;
};

// name -> entry of a listing answer; fails the test when it is not one.
std::map<std::string, Entry> Entries(const std::wstring& answer, const std::string& kind) {
    // Parse returns 0 on success. The checks here are EXPECT rather than ASSERT because an ASSERT
    // can't be used in a function that returns a value; after a failure the code goes on and
    // returns whatever it could read, so callers check the size before they use at().
    RADOZEZ::UQXmlDocument document;
    std::map<std::string, Entry> out;
    EXPECT_EQ(document.Parse(answer), 0) << RADOZEZ::WideToUtf8(answer);
    RADOZEZ::UQXmlNode root = document.GetRoot();
    // The root's kind tells the listings apart: kDir answers "folders", kListFile "files" and
    // kListDisk "disks". Without this check an empty listing of the wrong kind would pass as an
    // empty one of the right kind.
    EXPECT_EQ(root.GetAttribute(std::string("kind")), kind);
    for (int i = 0; i < root.GetChildCount(); ++i) {
        const RADOZEZ::UQXmlNode node = root.GetChild(i);
        // Keyed by name, so a name listed twice overwrites the earlier entry and the map ends up
        // smaller than the child count.
        out[node.GetAttribute(std::string("name"))] = {
            node.GetAttribute(std::string("type")), node.GetAttribute(std::string("size")),
            node.GetAttribute(std::string("modified")), node.GetAttribute(std::string("path"))};
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own ServerProcess
// and its own command client, and no test may count on files another one wrote.
class ServerCommands : public ::testing::Test {
protected:
    // Must stay the first member: cmd and disk are initialised from it in declaration order, and
    // destruction runs in reverse, so the client goes away before the server does.
    velk_test::ServerProcess server;
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
    std::string disk = server.disk();
};

TEST_F(ServerCommands, ListDiskNamesEachDiskWithItsSpace) {
    const auto disks = Entries(cmd.Ask(Type::kListDisk), "disks");
    // Must be an ASSERT: at("D:") below throws when the entry is missing.
    ASSERT_EQ(disks.size(), 1u);
    const Entry& d = disks.at("D:");
    EXPECT_EQ(d.type, "disk");
    EXPECT_EQ(d.path, "D:");
    // stoll throws on text that doesn't start with a number, which GoogleTest reports as a failure
    // too, so this line also rejects an empty size.
    EXPECT_GT(std::stoll(d.size), 0);
    // Ten characters of date, the T, eight of time and the Z make 20. Only the length is checked,
    // as the time itself varies.
    EXPECT_EQ(d.modified.size(), 20u) << d.modified;  // 2024-05-01T12:34:56Z
}

TEST_F(ServerCommands, DirAndListFileSplitFoldersFromFiles) {
    WriteFile(disk + "/docs/a.txt", "hello");
    WriteFile(disk + "/docs/sub/b.txt", "x");
    // A name of this form must stay out of listings: if it were shown, the file listing below
    // would have two entries instead of one.
    WriteFile(disk + "/docs/.velk-partial.c.txt", "hidden");
    // Only direct children count: a.txt is left out for being a file, and the listing of files
    // below leaves out sub\b.txt for lying one level deeper.
    const auto folders = Entries(cmd.Ask(Type::kDir, L"D:\\docs"), "folders");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders.at("sub").type, "folder");
    EXPECT_EQ(folders.at("sub").path, "D:\\docs\\sub");
    // The trailing backslash is deliberate. The entry's path must still come back with a single
    // separator, D:\docs\a.txt, just as for a folder named without one.
    const auto files = Entries(cmd.Ask(Type::kListFile, L"D:\\docs\\"), "files");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.at("a.txt").type, "file");
    EXPECT_EQ(files.at("a.txt").size, "5");
    EXPECT_EQ(files.at("a.txt").path, "D:\\docs\\a.txt");
    // The disk itself, lower-case letter and all.
    EXPECT_EQ(Entries(cmd.Ask(Type::kDir, L"d:"), "folders").count("docs"), 1u);
}

TEST_F(ServerCommands, FolderSizeSumsTheTreeAndAFileIsItsSize) {
    // Three files on three levels with sizes that can't be mistaken for each other: 1000 + 24 + 3
    // = 1027. A sum that stopped after the first level would give 1000, after the second 1024.
    WriteFile(disk + "/t/a", std::string(1000, 'a'));
    WriteFile(disk + "/t/s/b", std::string(24, 'b'));
    WriteFile(disk + "/t/s/deep/c", std::string(3, 'c'));
    EXPECT_EQ(cmd.Ask(Type::kFolderSize, L"D:\\t"), L"1027");
    EXPECT_EQ(cmd.Ask(Type::kFolderSize, L"D:\\t\\a"), L"1000");
    fs::create_directories(disk + "/empty");
    // An empty folder answers a plain "0", which keeps it distinct from a missing one, for which
    // the server answers with an error.
    EXPECT_EQ(cmd.Ask(Type::kFolderSize, L"D:\\empty"), L"0");
}

TEST_F(ServerCommands, MkCreatesParentsAndAcceptsAnExistingFolder) {
    // With batch 0, path is the full path of the folder to make. Nothing in this test creates
    // D:\a\b first, so an OK means the missing parents, source_path among them, were made as well.
    const VELK::CommandPairs plain = {
        {L"source_path", L"D:\\a\\b"}, {L"batch", L"0"}, {L"path", L"D:\\a\\b\\c"}};
    EXPECT_EQ(cmd.Ask(Type::kMk, plain), L"OK");
    EXPECT_TRUE(fs::is_directory(disk + "/a/b/c"));
    // Repeating the same request is no error, so a client may send mk without asking first whether
    // the folder exists.
    EXPECT_EQ(cmd.Ask(Type::kMk, plain), L"OK");
    // A file standing where a parent folder is needed can't be created through, so this mk has to
    // be refused.
    WriteFile(disk + "/file", "x");
    const std::wstring onFile =
        cmd.Ask(Type::kMk, {{L"source_path", L"D:"}, {L"batch", L"0"}, {L"path", L"D:\\file\\x"}});
    EXPECT_TRUE(IsError(onFile)) << RADOZEZ::WideToUtf8(onFile);
}

TEST_F(ServerCommands, BatchMkCreatesTheWholeFolderTree) {
    const std::wstring tree =
        L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FolderArgument name=\"D:\\up\\photos\">"
        L"<Folder name=\"2023\"><Folder name=\"summer\"/><Folder name=\"\u51ac\"/></Folder>"
        L"<Folder name=\"raw\"/></FolderArgument>\n";
    EXPECT_EQ(cmd.Ask(Type::kMk, {{L"source_path", L"D:\\up"}, {L"batch", L"1"}, {L"path", tree}}),
              L"OK");
    // Checking the deepest folder of a branch is enough, since it can't exist without its parents.
    for (const char* folder : {"up/photos", "up/photos/2023/summer", "up/photos/raw"})
        EXPECT_TRUE(fs::is_directory(disk + "/" + folder)) << folder;
    // The character U+51AC from the tree must reach the disk as its three UTF-8 bytes, e5 86 ac.
    EXPECT_TRUE(fs::is_directory(disk + "/up/photos/2023/\xe5\x86\xac"));
}

TEST_F(ServerCommands, BatchMkRefusesBadTrees) {
    // In order: text that isn't XML, a name that climbs to the parent, a name holding a separator,
    // an empty name, a disk that doesn't exist, and a root without a name.
    const std::wstring cases[] = {
        L"not xml at all",
        L"<FolderArgument name=\"D:\\up\"><Folder name=\"..\"/></FolderArgument>",
        L"<FolderArgument name=\"D:\\up\"><Folder name=\"a\\b\"/></FolderArgument>",
        L"<FolderArgument name=\"D:\\up\"><Folder name=\"\"/></FolderArgument>",
        L"<FolderArgument name=\"Q:\\up\"/>",
        L"<FolderArgument/>",
    };
    for (const std::wstring& tree : cases) {
        const std::wstring answer =
            cmd.Ask(Type::kMk, {{L"source_path", L"D:"}, {L"batch", L"1"}, {L"path", tree}});
        // The tree is printed rather than the answer, because it tells which case failed.
        EXPECT_TRUE(IsError(answer)) << RADOZEZ::WideToUtf8(tree);
    }
    // The folder "a" would appear if the name a\b had been taken as two levels and partly created.
    EXPECT_FALSE(fs::exists(disk + "/up/a"));
    // Looks beside the disk's own folder, where a tree that escaped the disk would end up.
    EXPECT_FALSE(fs::exists(fs::path(disk).parent_path() / "up"));
}

TEST_F(ServerCommands, RenameKeepsTheFolderAndNeverReplaces) {
    WriteFile(disk + "/r/one.txt", "1");
    WriteFile(disk + "/r/two.txt", "2");
    fs::create_directories(disk + "/r/dir");
    auto rename = [&](const std::wstring& from, const std::wstring& to) {
        return cmd.Ask(Type::kRename, {{L"source_path", from}, {L"new_name", to}});
    };
    // The order matters: the refusals below use uno.txt as their source, so this rename must have
    // worked for them to fail for the intended reason.
    EXPECT_EQ(rename(L"D:\\r\\one.txt", L"uno.txt"), L"OK");
    EXPECT_EQ(ReadFile(disk + "/r/uno.txt"), "1");
    EXPECT_EQ(rename(L"D:\\r\\dir", L"folder"), L"OK");
    EXPECT_TRUE(fs::is_directory(disk + "/r/folder"));
    EXPECT_TRUE(IsError(rename(L"D:\\r\\uno.txt", L"two.txt")));
    // The error answer alone wouldn't prove that two.txt was left alone; its old content does.
    EXPECT_EQ(ReadFile(disk + "/r/two.txt"), "2");
    // A relative path is neither a bare name nor a full path, so it is refused rather than read as
    // a move into a subfolder.
    EXPECT_TRUE(IsError(rename(L"D:\\r\\uno.txt", L"sub\\x.txt")));
    EXPECT_TRUE(IsError(rename(L"D:\\r\\uno.txt", L"..")));
    EXPECT_TRUE(IsError(rename(L"D:\\r\\missing", L"x")));
    EXPECT_TRUE(IsError(rename(L"D:", L"x")));
}

TEST_F(ServerCommands, CopyGoesIntoAFolderOrToANewPath) {
    // Patterned content, compared as a whole after each copy, so a copy that is cut short or has
    // parts in the wrong place shows up.
    WriteFile(disk + "/c/src.bin", velk_test::PatternBytes(100000));
    fs::create_directories(disk + "/c/into");
    auto copy = [&](const std::wstring& from, const std::wstring& to) {
        return cmd.Ask(Type::kCopy, {{L"source_path", from}, {L"to", to}});
    };
    // The target is an existing folder, so the copy goes inside it under the source's name. In the
    // next copy the target doesn't exist, and its last part becomes the new file's name.
    EXPECT_EQ(copy(L"D:\\c\\src.bin", L"D:\\c\\into"), L"OK");
    EXPECT_EQ(ReadFile(disk + "/c/into/src.bin"), velk_test::PatternBytes(100000));
    EXPECT_EQ(copy(L"D:\\c\\src.bin", L"D:\\c\\new.bin"), L"OK");
    EXPECT_EQ(ReadFile(disk + "/c/new.bin"), velk_test::PatternBytes(100000));
    // Copying a file onto itself must be refused before the destination is opened for writing, or
    // the source would be truncated. The last check of this test confirms that its bytes are still
    // there.
    EXPECT_TRUE(IsError(copy(L"D:\\c\\src.bin", L"D:\\c\\src.bin")));
    EXPECT_TRUE(IsError(copy(L"D:\\c\\missing", L"D:\\c\\x")));
    EXPECT_TRUE(IsError(copy(L"D:\\c\\into", L"D:\\c\\x")));           // a folder
    EXPECT_TRUE(IsError(copy(L"D:\\c\\src.bin", L"D:\\nowhere\\x")));  // no such folder
    EXPECT_EQ(ReadFile(disk + "/c/src.bin"), velk_test::PatternBytes(100000));
}

TEST_F(ServerCommands, CopyFolderCopiesTheTree) {
    WriteFile(disk + "/src/a.txt", "a");
    WriteFile(disk + "/src/sub/b.txt", "bb");
    // No file lies in this folder, so a copy that makes folders only when a file needs them would
    // lose it.
    fs::create_directories(disk + "/src/empty");
    fs::create_directories(disk + "/dest");
    auto copy = [&](const std::wstring& from, const std::wstring& to) {
        return cmd.Ask(Type::kCopyFolder, {{L"source_path", from}, {L"to", to}});
    };
    // An existing destination receives the tree as a child, D:\dest\src. A destination that
    // doesn't exist, D:\clone below, becomes the copy itself, so a.txt lies directly in it.
    EXPECT_EQ(copy(L"D:\\src", L"D:\\dest"), L"OK");
    EXPECT_EQ(ReadFile(disk + "/dest/src/sub/b.txt"), "bb");
    EXPECT_TRUE(fs::is_directory(disk + "/dest/src/empty"));
    EXPECT_EQ(copy(L"D:\\src", L"D:\\clone"), L"OK");
    EXPECT_EQ(ReadFile(disk + "/clone/a.txt"), "a");
    // The copy would land in D:\src\sub\src, inside the tree being read, and could go on feeding
    // on its own output.
    EXPECT_TRUE(IsError(copy(L"D:\\src", L"D:\\src\\sub")));
    EXPECT_TRUE(IsError(copy(L"D:\\src\\a.txt", L"D:\\x")));
    EXPECT_TRUE(IsError(copy(L"D:\\missing", L"D:\\x")));
}

TEST_F(ServerCommands, RmRemovesFoldersAndDelFileRemovesFiles) {
    WriteFile(disk + "/gone/a/b/c.txt", "c");
    WriteFile(disk + "/gone/.hidden", "h");
    WriteFile(disk + "/keep.txt", "k");
    // The refusals come first, while both entries still exist, so they can only be due to the
    // wrong kind of entry: rm takes folders, delFile takes files.
    EXPECT_TRUE(IsError(cmd.Ask(Type::kRm, L"D:\\keep.txt")));
    EXPECT_TRUE(IsError(cmd.Ask(Type::kDelFile, L"D:\\gone")));
    // The root is tried in both spellings, with and without the backslash, as both name the whole
    // disk.
    EXPECT_TRUE(IsError(cmd.Ask(Type::kRm, L"D:")));
    EXPECT_TRUE(IsError(cmd.Ask(Type::kRm, L"D:\\")));
    // rm takes the folder with everything in it, nested and dot-named entries included; it needn't
    // be emptied first.
    EXPECT_EQ(cmd.Ask(Type::kRm, L"D:\\gone"), L"OK");
    EXPECT_FALSE(fs::exists(disk + "/gone"));
    EXPECT_EQ(cmd.Ask(Type::kDelFile, L"D:\\keep.txt"), L"OK");
    EXPECT_FALSE(fs::exists(disk + "/keep.txt"));
    // Deleting is not repeatable the way mk is: a file that is already gone is an error.
    EXPECT_TRUE(IsError(cmd.Ask(Type::kDelFile, L"D:\\keep.txt")));
    EXPECT_TRUE(fs::is_directory(disk));
}

TEST_F(ServerCommands, EveryRefusalIsAnErrorAnswerAndTheConnectionGoesOn) {
    WriteFile(disk + "/f.txt", "f");
    struct Case {
        // A plain int, so that numbers outside the known commands, such as 99 and 0, can be sent
        // as well.
        int type;
        VELK::CommandPairs pairs;
    };
    const Case cases[] = {
        {Type::kDir, {{L"source_path", L"Q:\\"}}},               // no such disk
        {Type::kDir, {{L"source_path", L"docs"}}},               // no disk at all
        {Type::kDir, {{L"source_path", L""}}},
        {Type::kDir, {{L"source_path", L"D:x"}}},
        {Type::kDir, {{L"source_path", L"D:\\missing"}}},
        {Type::kDir, {{L"source_path", L"D:\\f.txt"}}},           // not a folder
        {Type::kListFile, {{L"source_path", L"D:\\missing"}}},
        {Type::kFolderSize, {{L"source_path", L"D:\\missing"}}},
        {Type::kDownload, {{L"source_path", L"D:\\missing"}}},
        {Type::kDownload, {{L"source_path", L"D:"}}},
        {Type::kUpload, {{L"source_path", L"D:"}}},
        {Type::kFolderInfo, {{L"source_path", L"D:\\f.txt"}}},
        {Type::kFolderInfo, {{L"source_path", L"D:\\missing"}}},
        {Type::kUploadFolder, {{L"source_path", L"D:\\f.txt"}}},
        {99, {}},
        {0, {}},
        {Type::kLogin, {}},
    };
    for (const Case& c : cases) {
        // All cases go through the same client one after another, so a server that dropped the
        // connection after a refusal would make the following cases fail too.
        const std::wstring answer = cmd.Ask(c.type, c.pairs);
        EXPECT_TRUE(IsError(answer)) << "type " << c.type << ": " << RADOZEZ::WideToUtf8(answer);
        // "ERROR," is six characters long, so a longer answer has at least one character of reason
        // after the comma.
        EXPECT_GT(answer.size(), 6u) << "a refusal says why";
    }
    // Not a request document at all.
    ASSERT_TRUE(cmd.wire().SendFrame(L"hello"));
    // When no frame arrives, value_or turns that into an empty string for the check instead of
    // throwing.
    EXPECT_TRUE(IsError(cmd.wire().ReceiveFrame().value_or(L"")));
    // A valid request after all the refusals, with a known result: f.txt holds one byte.
    EXPECT_EQ(cmd.Ask(Type::kFolderSize, L"D:\\f.txt"), L"1");
}

// Each storage refusal names what failed and why, in the words clients and
// their users have always seen.
TEST_F(ServerCommands, StorageRefusalsNameThePathAndTheReason) {
    WriteFile(disk + "/f.txt", "f");
    WriteFile(disk + "/g.txt", "g");
    fs::create_directories(disk + "/sub/inner");
    WriteFile(disk + "/sub/a.txt", "a");
    // A folder that bears a file's name: copying D:\f.txt into D:\tree resolves to D:\tree\f.txt,
    // which this folder blocks.
    fs::create_directories(disk + "/tree/f.txt");
    // A link on the disk that points out of it. Listing D:\out must be refused by where the path
    // really leads, not by how it is spelled. ASSERT, since that case means nothing without the
    // link.
    ASSERT_EQ(::symlink("/etc", (disk + "/out").c_str()), 0);
    struct Case {
        int type;
        VELK::CommandPairs pairs;
        // The text after the "ERROR," prefix, which the loop adds.
        std::wstring answer;
    };
    // Each case is refused, so the files stay as set up and the order of rows doesn't matter.
    // Where a destination is worked out, the answer names the result and not what was sent:
    // copying D:\sub to D:\sub\inner reports D:\sub\inner\sub. "D::" is the path D: followed by
    // the separating colon.
    const Case cases[] = {
        {Type::kDir, {{L"source_path", L"D:\\missing"}}, L"D:\\missing: no such file or folder"},
        {Type::kDir, {{L"source_path", L"D:\\f.txt"}}, L"D:\\f.txt: not a folder"},
        {Type::kListFile, {{L"source_path", L"D:\\out"}}, L"D:\\out: the path leads outside its disk"},
        {Type::kFolderSize, {{L"source_path", L"D:\\missing"}}, L"D:\\missing: no such file or folder"},
        {Type::kMk, {{L"path", L"D:\\f.txt\\x"}}, L"D:\\f.txt\\x: a part of the path is a file"},
        {Type::kRm, {{L"source_path", L"D:"}}, L"D:: a disk's root folder cannot be removed"},
        {Type::kRm, {{L"source_path", L"D:\\f.txt"}},
         L"D:\\f.txt: it is not a folder (delete files with delFile)"},
        {Type::kRm, {{L"source_path", L"D:\\missing"}}, L"D:\\missing: no such file or folder"},
        {Type::kDelFile, {{L"source_path", L"D:\\sub"}}, L"D:\\sub: it is a folder (remove folders with rm)"},
        {Type::kDelFile, {{L"source_path", L"D:\\missing"}}, L"D:\\missing: no such file or folder"},
        {Type::kRename, {{L"source_path", L"D:\\f.txt"}, {L"new_name", L"g.txt"}},
         L"g.txt: an entry of that name already exists"},
        {Type::kRename, {{L"source_path", L"D:\\f.txt"}, {L"new_name", L".."}}, L"new name: "},
        {Type::kRename, {{L"source_path", L"D:\\f.txt"}, {L"new_name", L"D:\\sub\\a.txt"}},
         L"D:\\sub\\a.txt: an entry of that name already exists"},
        {Type::kRename, {{L"source_path", L"D:\\sub"}, {L"new_name", L"D:\\sub\\inner\\sub"}},
         L"D:\\sub\\inner\\sub: a folder cannot move into itself"},
        {Type::kRename, {{L"source_path", L"D:"}, {L"new_name", L"x"}}, L"D:: a disk's root cannot be renamed"},
        {Type::kCopy, {{L"source_path", L"D:\\missing"}, {L"to", L"D:\\x"}},
         L"D:\\missing: no such file or folder"},
        {Type::kCopy, {{L"source_path", L"D:\\f.txt"}, {L"to", L"D:\\tree"}},
         L"D:\\tree\\f.txt: a folder of that name is in the way"},
        {Type::kCopy, {{L"source_path", L"D:\\f.txt"}, {L"to", L"D:\\f.txt"}},
         L"D:\\f.txt: source and destination are the same file"},
        {Type::kCopy, {{L"source_path", L"D:\\f.txt"}, {L"to", L"D:"}},
         L"D:\\f.txt: source and destination are the same file"},
        {Type::kCopyFolder, {{L"source_path", L"D:\\f.txt"}, {L"to", L"D:\\x"}},
         L"D:\\f.txt: it is not a folder (copy files with copy)"},
        {Type::kCopyFolder, {{L"source_path", L"D:\\sub"}, {L"to", L"D:\\sub\\inner"}},
         L"D:\\sub\\inner\\sub: a folder cannot be copied into itself"},
        {Type::kDownload, {{L"source_path", L"D:\\missing"}}, L"D:\\missing: no such file or folder"},
        {Type::kDownload, {{L"source_path", L"D:\\sub"}}, L"D:\\sub: not a file"},
        {Type::kUpload, {{L"source_path", L"D:"}}, L"D:: a disk's root is not a file"},
        {Type::kUpload, {{L"source_path", L"D:\\sub"}}, L"D:\\sub: a folder of that name is in the way"},
        {Type::kUpload, {{L"source_path", L"D:\\f.txt\\x"}}, L"D:\\f.txt\\x: a part of the path is not a folder"},
        {Type::kUploadFolder, {{L"source_path", L"D:\\f.txt"}}, L"D:\\f.txt: not a folder"},
        {Type::kFolderInfo, {{L"source_path", L"D:\\f.txt"}}, L"D:\\f.txt: not a folder"},
        {Type::kFolderInfo, {{L"source_path", L"D:\\missing"}}, L"D:\\missing: no such file or folder"},
    };
    for (const Case& c : cases) {
        const std::wstring answer = cmd.Ask(c.type, c.pairs);
        // For the one case that fixes just the beginning, rfind with position 0 can match only at
        // the very start, so a result of 0 means the answer begins with the expected text.
        const std::wstring expected = L"ERROR," + c.answer;
        // A reason of the name check is its own; only its start is fixed here.
        if (c.answer == L"new name: ")
            EXPECT_EQ(answer.rfind(expected, 0), 0u) << RADOZEZ::WideToUtf8(answer);
        else
            EXPECT_EQ(answer, expected) << "type " << c.type;
    }
}

// ':' marks a disk to every Windows client: no request may make a name
// that holds one, whichever command names it.
TEST_F(ServerCommands, EveryNewNameWithAColonIsRefused) {
    WriteFile(disk + "/f.txt", "f");
    fs::create_directories(disk + "/sub");
    // Only the nested name holds a colon; D:\tree itself is a valid name. This makes it possible
    // to see whether the server creates part of a tree before it refuses the rest.
    const std::wstring tree =
        L"<FolderArgument name=\"D:\\tree\"><Folder name=\"c:d\"/></FolderArgument>";
    struct Case {
        // Shown on failure, since the type alone doesn't tell the three rename cases or the two mk
        // cases apart.
        const char* name;
        int type;
        VELK::CommandPairs pairs;
    };
    const Case cases[] = {
        {"rename to a disk's mark", Type::kRename,
         {{L"source_path", L"D:\\f.txt"}, {L"new_name", L"D:"}}},
        {"rename", Type::kRename, {{L"source_path", L"D:\\f.txt"}, {L"new_name", L"a:b"}}},
        {"move", Type::kRename,
         {{L"source_path", L"D:\\f.txt"}, {L"new_name", L"D:\\sub\\x:y"}}},
        {"mk", Type::kMk, {{L"path", L"D:\\m:n\\deeper"}}},
        {"batch mk", Type::kMk, {{L"source_path", L"D:"}, {L"batch", L"1"}, {L"path", tree}}},
        {"copy", Type::kCopy, {{L"source_path", L"D:\\f.txt"}, {L"to", L"D:\\e:f"}}},
        {"copyFolder", Type::kCopyFolder, {{L"source_path", L"D:\\sub"}, {L"to", L"D:\\g:h"}}},
        {"upload", Type::kUpload, {{L"source_path", L"D:\\i:j"}}},
        {"upLoadFolder", Type::kUploadFolder, {{L"source_path", L"D:\\k:l"}}},
    };
    for (const Case& c : cases) {
        const std::wstring answer = cmd.Ask(c.type, c.pairs);
        EXPECT_TRUE(IsError(answer)) << c.name << ": " << RADOZEZ::WideToUtf8(answer);
        // The reason must quote the colon, so a refusal on other grounds, such as a missing
        // folder, doesn't count.
        EXPECT_NE(answer.find(L"':'"), std::wstring::npos) << c.name << ": "
                                                           << RADOZEZ::WideToUtf8(answer);
    }
    // Walks the whole disk once after all cases, which also finds a colon name left in an
    // unexpected place.
    for (const auto& entry : fs::recursive_directory_iterator(disk))
        EXPECT_EQ(entry.path().filename().string().find(':'), std::string::npos) << entry.path();
    // No refused rename or move may have taken the file away; the final rename also needs it as
    // its source.
    EXPECT_TRUE(fs::exists(disk + "/f.txt"));
    // The batch mk must fail as a whole: not even the valid top folder may be left behind.
    EXPECT_FALSE(fs::exists(disk + "/tree"));
    // A name without one still works.
    EXPECT_EQ(cmd.Ask(Type::kRename, {{L"source_path", L"D:\\f.txt"}, {L"new_name", L"D-f.txt"}}),
              L"OK");
}

// A connection that waits idle holds no read buffer; its next requests
// come into a new one, whole or in pieces, one or several at once.
TEST_F(ServerCommands, AQuietConnectionServesWhatComesNextHoweverItArrives) {
    // Five bytes, and each request in this test asks for this file's size, so the right answer is
    // "5" however the requests are cut up.
    WriteFile(disk + "/q.txt", "12345");
    // Header and payload are kept apart so that the cases can cut a frame at their border as well
    // as inside the header.
    std::string header, payload;
    VELK::EncodeFrame(VELK::BuildCommand(Type::kFolderSize, nullptr,
                                         {{L"FileServer", L"127.0.0.1"},
                                          {L"source_path", L"D:\\q.txt"}}),
                      header, payload);
    const std::string frame = header + payload;
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent with a pause before each
        int answers;
    };
    // The pieces of a case add up to whole frames, so nothing is left over for the next case. In
    // the last one, the first request is complete while the second has only its header; its
    // payload follows after the pause, and both must be answered.
    const Case cases[] = {
        {"whole", {frame}, 1},
        {"header, then payload", {header, payload}, 1},
        {"a few header bytes, the rest", {frame.substr(0, 7), frame.substr(7)}, 1},
        {"two back to back", {frame + frame}, 2},
        {"one and a half, the rest", {frame + header, payload}, 2},
    };
    for (const Case& c : cases) {
        for (const std::string& piece : c.pieces) {
            // Long past the spin before the idle wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Sends raw bytes without adding a frame around them, as the pieces already contain
            // the framing.
            ASSERT_TRUE(cmd.wire().SendBytes(piece)) << c.name;
        }
        // Reads exactly as many answers as requests were sent; one left unread would be taken for
        // the answer of the next case.
        for (int i = 0; i < c.answers; ++i)
            EXPECT_EQ(cmd.wire().ReceiveFrame().value_or(L"<none>"), L"5") << c.name;
    }
    EXPECT_EQ(cmd.Ask(Type::kFolderSize, L"D:\\q.txt"), L"5");
}

TEST_F(ServerCommands, DataPortsAreDecimalAndDistinct) {
    WriteFile(disk + "/p.txt", "p");
    // An upload may name a file that doesn't exist yet, while the download below needs one that
    // does, which is why only p.txt is written first.
    const uint16_t up = cmd.Port(Type::kUpload, L"D:\\new.txt");
    const uint16_t down = cmd.Port(Type::kDownload, L"D:\\p.txt");
    const uint16_t folder = cmd.Port(Type::kUploadFolder, L"D:\\tree");
    EXPECT_NE(up, 0);
    EXPECT_NE(down, 0);
    EXPECT_NE(folder, 0);
    // The ports are asked for one right after another without a transfer in between, so a port
    // handed out twice in a row shows up here.
    EXPECT_NE(up, down);
    EXPECT_NE(down, folder);
}

TEST_F(ServerCommands, StructureDocumentDescribesTheTree) {
    WriteFile(disk + "/data/a.txt", "aaa");
    WriteFile(disk + "/data/x/b.txt", "b");
    fs::create_directories(disk + "/data/x/y/empty");
    // Asked with a trailing backslash, yet the root's path must come back without it, as D:\data.
    const std::wstring answer = cmd.Ask(Type::kFolderInfo, L"D:\\data\\");
    RADOZEZ::UQXmlDocument document;
    ASSERT_EQ(document.Parse(answer), 0) << RADOZEZ::WideToUtf8(answer);
    RADOZEZ::UQXmlNode root = document.GetRoot();
    EXPECT_EQ(root.GetAttribute(std::string("type")), "0");
    EXPECT_EQ(root.GetAttribute(std::string("path")), "D:\\data");
    // The root's total covers the whole tree: 3 bytes in a.txt and 1 in x\b.txt.
    EXPECT_EQ(root.GetAttribute(std::string("total_size")), "4");
    EXPECT_NE(VELK::ReadDataPort(root.GetAttribute(std::wstring(L"port"))), 0);
    // Type 1 marks files and type 0 folders. The query finds files at any depth, and the indexes
    // below rely on the order a.txt, then x\b.txt. The ASSERT on the count keeps GetItem within
    // range.
    auto files = document.SelectNodes(L"//*[@type='1']", nullptr);
    ASSERT_EQ(files.GetCount(), 2);
    EXPECT_EQ(files.GetItem(0).GetAttribute(std::string("path")), "D:\\data\\a.txt");
    EXPECT_EQ(files.GetItem(1).GetAttribute(std::string("path")), "D:\\data\\x\\b.txt");
    EXPECT_EQ(files.GetItem(1).GetAttribute(std::string("name")), "b.txt");
    // Selects folders that have no folder inside them. data holds x, x holds y and y holds empty,
    // so just the last one matches; creating that single path would bring all its parents into
    // being.
    auto leaves = document.SelectNodes(
        L"//*[@type='0' and (count(*)=0 or count(*[@type='0'])=0 )]", nullptr);
    ASSERT_EQ(leaves.GetCount(), 1);
    EXPECT_EQ(leaves.GetItem(0).GetAttribute(std::string("path")), "D:\\data\\x\\y\\empty");
}

}  // namespace
