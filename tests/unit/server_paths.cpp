// The server's path rules, partial records and refusal texts, without sockets.
#include <gtest/gtest.h>
#include <limits.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "fixtures/TempDir.h"
#include "platform/CharacterSets.h"
#include "sessions/SocketFrames.h"
#include "storage/Disks.h"
#include "storage/PartialLock.h"
#include "storage/PartialSweeper.h"
#include "storage/UploadPartial.h"

namespace {

using namespace VELK_Server;

// Checks how remote paths, disk entries, partial records, locks and refusal texts behave, against
// real temporary folders. The fixture registers two folders as disks D and E. Its tests parse a
// client's path through that table, and the upload tests pass the result to UploadPartial objects
// that share one reservations object. The sweep test ages files on disk D and then runs the sweep
// over the same table. Tests that need no shared disks stand apart and build what they use
// themselves.
class ServerPaths : public ::testing::Test {
protected:
    // The folders are declared before the table and the reservations, so they are destroyed after
    // them.
    velk_test::TempDir d, e;
    DiskTable disks;
    UploadReservations reservations;
    void SetUp() override {
        std::string error;
        // The two disks go in by different routes: D as entry text, E as a letter and a folder. E
        // is given in lower case while the tests name it as E:, so this also relies on letters
        // being folded to upper case.
        ASSERT_TRUE(disks.AddEntry("D=" + d.path(), error)) << error;
        ASSERT_TRUE(disks.Add(L'e', e.path(), error)) << error;
    }
};

TEST_F(ServerPaths, RemotePathsSplitIntoDiskAndComponents) {
    struct Case {
        std::wstring text;
        wchar_t letter;
        std::string relative;
    };
    const Case cases[] = {
        {L"D:", L'D', ""},
        {L"D:\\", L'D', ""},
        {L"d:\\docs", L'D', "docs"},
        {L"E:\\a\\b\\c.txt", L'E', "a/b/c.txt"},
        {L"D:\\\\a\\\\b\\", L'D', "a/b"},
        {L"D:\\.hidden\\x y", L'D', ".hidden/x y"},
        {L"D:\\\u51ac\\\U0001F600", L'D', "\xe5\x86\xac/\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        RemotePath path;
        std::string why;
        ASSERT_TRUE(ParseRemotePath(disks, c.text, path, why)) << RADOZEZ::WideToUtf8(c.text) << why;
        EXPECT_EQ(path.disk->letter, c.letter);
        EXPECT_EQ(path.Relative(), c.relative);
        // The text stays exactly as the client sent it, though the letter is folded: d:\docs
        // reports disk D but still begins with a small d.
        EXPECT_EQ(path.text, c.text);
    }
}

TEST_F(ServerPaths, PathsThatCannotNameSomethingInsideADiskAreRefused) {
    // The literal with \x01 is split in two because a hex escape would otherwise swallow the
    // following b as another digit. The surrogate is appended as a wchar_t because a universal
    // character name may not denote one. The last two names have prefixes closed to clients; the
    // first of them is the one PartialName gives to partials.
    const std::wstring cases[] = {
        L"",
        L"D",
        L"Q:\\x",                       // no such disk
        L"1:\\x",
        L"D:x",                         // drive-relative
        L"D:/x",
        L"/etc/passwd",
        L"\\\\host\\share",
        L"D:\\..",
        L"D:\\a\\..\\b",
        L"D:\\.",
        L"D:\\a/b",
        L"D:\\a\x01" L"b",
        L"D:\\a\x7f",
        L"D:\\a\x85",                    // a C1 control
        L"D:\\a\nb",
        std::wstring(L"D:\\a") + wchar_t(0xd800),  // a lone surrogate
        L"D:\\" + std::wstring(NAME_MAX + 1, L'x'),
        L"D:\\.velk-partial.a",
        L"D:\\.velk-copy-1",
    };
    for (const std::wstring& text : cases) {
        RemotePath path;
        std::string why;
        EXPECT_FALSE(ParseRemotePath(disks, text, path, why)) << RADOZEZ::WideToUtf8(text);
        EXPECT_FALSE(why.empty());
    }
    // Each pass adds a backslash and a 100-character name, so no single name is too long and the
    // total length is what gets refused. With a PATH_MAX of 4096 the loop stops at 2 + 41 * 101 =
    // 4143 characters.
    std::wstring deep = L"D:";
    while (deep.size() < PATH_MAX) deep += L"\\" + std::wstring(100, L'p');
    RemotePath path;
    std::string why;
    EXPECT_FALSE(ParseRemotePath(disks, deep, path, why));
    // A name of exactly the longest length is fine.
    EXPECT_TRUE(ParseRemotePath(disks, L"D:\\" + std::wstring(NAME_MAX, L'x'), path, why)) << why;
}

TEST_F(ServerPaths, ChildrenAndContainment) {
    RemotePath top, inner, other, sibling;
    std::string why;
    ASSERT_TRUE(ParseRemotePath(disks, L"D:\\in\\", top, why));
    ASSERT_TRUE(ParseRemotePath(disks, L"d:\\in\\x\\y", inner, why));
    ASSERT_TRUE(ParseRemotePath(disks, L"E:\\in\\x", other, why));
    ASSERT_TRUE(ParseRemotePath(disks, L"D:\\inx", sibling, why));
    // The parsed text ends in a backslash. Trimmed drops it, and Child must not double it when it
    // joins a name.
    EXPECT_EQ(top.Trimmed(), L"D:\\in");
    EXPECT_EQ(top.Child("a").text, L"D:\\in\\a");
    EXPECT_EQ(top.Child("a").Relative(), "in/a");
    // Containment ignores the case of the disk letter, since one path says D: and the other d:.
    EXPECT_TRUE(top.Contains(inner));
    EXPECT_TRUE(top.Contains(top));
    EXPECT_FALSE(top.Contains(other));
    // D:\inx begins with the same characters as D:\in, so a plain text prefix test would wrongly
    // accept it; the match has to end at a component boundary.
    EXPECT_FALSE(top.Contains(sibling));
    EXPECT_FALSE(inner.Contains(top));
}

TEST_F(ServerPaths, DisksAreGivenOnceWithAnExistingFolder) {
    std::string error;
    // The letter is what clashes here, not the folder: the same folder is accepted below under z,
    // a letter not yet taken.
    EXPECT_FALSE(disks.AddEntry("d=" + d.path(), error));  // D again
    EXPECT_FALSE(disks.AddEntry("F=" + d.sub("missing"), error));
    EXPECT_FALSE(disks.AddEntry("FF=" + d.path(), error));
    EXPECT_FALSE(disks.AddEntry("=" + d.path(), error));
    EXPECT_FALSE(disks.AddEntry("1=" + d.path(), error));
    EXPECT_TRUE(disks.AddEntry("z=" + d.path(), error)) << error;
    EXPECT_NE(disks.Find(L'Z'), nullptr);
}

// The mode sits between the letter and the first '=', so a folder whose
// name holds ':' or '=' (even ":ro" at its end) is still a read-write disk.
TEST(ServerDiskSpecs, AModeBeforeTheEqualsSignMakesADiskReadOnly) {
    velk_test::TempDir root;
    for (const char* name : {"plain", "a:ro", "b=c", "x:ro=y"})
        std::filesystem::create_directories(root.sub(name));
    struct Case {
        std::string entry;
        bool accepted;
        bool readOnly;
        std::string folder;
    };
    // The mode is matched in exact case, so RO is refused, and so is any mode other than ro or rw.
    // An entry without an equals sign or with an empty folder is refused as well.
    const Case cases[] = {
        {"F=" + root.sub("plain"), true, false, root.sub("plain")},
        {"F:ro=" + root.sub("plain"), true, true, root.sub("plain")},
        {"F:rw=" + root.sub("plain"), true, false, root.sub("plain")},
        {"F=" + root.sub("a:ro"), true, false, root.sub("a:ro")},
        {"F=" + root.sub("b=c"), true, false, root.sub("b=c")},
        {"F:ro=" + root.sub("x:ro=y"), true, true, root.sub("x:ro=y")},
        {"F:RO=" + root.sub("plain"), false, false, ""},
        {"F:r=" + root.sub("plain"), false, false, ""},
        {"F:ro" + root.sub("plain"), false, false, ""},
        {"F:ro=", false, false, ""},
        {"F=", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // A fresh table for each case, because every entry uses the letter F and a letter can be
        // given once.
        DiskTable disks;
        std::string error;
        EXPECT_EQ(disks.AddEntry(c.entry, error), c.accepted) << error;
        if (!c.accepted) continue;
        ASSERT_NE(disks.Find(L'F'), nullptr);
        EXPECT_EQ(disks.Find(L'F')->readOnly, c.readOnly);
        EXPECT_EQ(disks.Find(L'F')->folder, c.folder);
    }
}

// These are names as bytes from the file system. The refused kinds match those the path parser
// refuses: control characters, dot-dot and partial names; bytes that are not UTF-8 join them.
TEST(ServerNames, ListableNamesAreThoseARequestCouldName) {
    EXPECT_TRUE(IsListableName("a.txt"));
    EXPECT_TRUE(IsListableName(".profile"));
    EXPECT_TRUE(IsListableName("\xe5\x86\xac"));
    EXPECT_FALSE(IsListableName("\xff\xfe"));      // not UTF-8
    EXPECT_FALSE(IsListableName("a\x01"));
    EXPECT_FALSE(IsListableName(".velk-partial.a"));
    EXPECT_FALSE(IsListableName(".."));
}

TEST(ServerPartial, LongNamesGetAHashedPartialName) {
    EXPECT_EQ(PartialName("a.txt"), ".velk-partial.a.txt");
    // The plain form would add 14 characters of prefix to a name already at the limit, so a hashed
    // form takes its place. The '#' after the prefix marks it.
    const std::string longName(NAME_MAX, 'n');
    const std::string partial = PartialName(longName);
    EXPECT_LE(partial.size(), static_cast<size_t>(NAME_MAX));
    EXPECT_EQ(partial.rfind(".velk-partial.#", 0), 0u);
    // Two names of the same length must still get different partials, or uploads of two files
    // would share one.
    EXPECT_NE(partial, PartialName(std::string(NAME_MAX, 'm')));
}

TEST(ServerPartial, ARecordHoldsOnlyForItsOwnSize) {
    const PartialOwner owner = PartialOwner::Of("alice", "s1");
    const auto encode = [&](int64_t size, int64_t held) {
        return EncodePartialRecord(PartialRecord{size, held, owner});
    };
    const std::string record = encode(1000, 600);
    ASSERT_EQ(record.size(), kPartialRecordSize);
    int64_t held = -1;
    EXPECT_TRUE(DecodePartialRecord(record.data(), 1000, held));
    EXPECT_EQ(held, 600);
    EXPECT_FALSE(DecodePartialRecord(record.data(), 1001, held));
    // One bit is flipped in each byte in turn. Range checks could not catch all of these: a held
    // count of 600 turned into 584 would still lie within 1000. The record must therefore detect
    // damage anywhere in it, the owner included.
    for (size_t i = 0; i < record.size(); ++i) {
        std::string damaged = record;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
        EXPECT_FALSE(DecodePartialRecord(damaged.data(), 1000, held)) << "byte " << i;
    }
    // The held count must lie between 0 and the size, both ends allowed: 11 of 10 and -1 are
    // refused, 10 of 10 is a complete file.
    EXPECT_FALSE(DecodePartialRecord(encode(10, 11).data(), 10, held));
    EXPECT_FALSE(DecodePartialRecord(encode(10, -1).data(), 10, held));
    EXPECT_TRUE(DecodePartialRecord(encode(10, 10).data(), 10, held));
    PartialRecord read;
    ASSERT_TRUE(DecodePartialRecord(record.data(), read));
    EXPECT_TRUE(read.owner == owner);
}

TEST(ServerPartial, OwnersDifferByUserAndBySessionText) {
    const PartialOwner owner = PartialOwner::Of("alice", "s1");
    EXPECT_TRUE(owner == PartialOwner::Of("alice", "s1"));
    EXPECT_FALSE(owner == PartialOwner::Of("bob", "s1"));
    EXPECT_FALSE(owner == PartialOwner::Of("alice", "s2"));
    // The user half depends on the user alone, so two sessions of one user can be recognised as
    // such.
    EXPECT_EQ(owner.user, PartialOwner::Of("alice", "s2").user);
    // The texts are kept apart: moving a character between them is another owner.
    EXPECT_FALSE(PartialOwner::Of("ab", "c") == PartialOwner::Of("a", "bc"));
    EXPECT_EQ(owner.user.size(), 16u);
    EXPECT_EQ(owner.session.size(), 16u);
}

// A partial's lock: one holder at a time, whether the other holds it through
// a lock of this process or through the file's own lock (another server on
// the same folders), and free again once let go.
TEST_F(ServerPaths, APartialsLockHasOneHolderAtATime) {
    const std::string path = d.path() + "/" + PartialName("l.bin");
    velk_test::WriteFile(path, "partial");
    // Every call opens the file anew. A flock belongs to the open file description, so two
    // descriptors opened separately conflict even inside one process, which lets this test play
    // the other server.
    const auto open = [&] { return RADOZEZ::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)); };
    struct Case {
        const char* name;
        bool otherUsesFlock;  // else another PartialLock
        bool otherLetGo;
        bool taken;
        bool otherCloses;  // the other PartialLock lets go by closing its file
    };
    const Case cases[] = {
        {"held here", false, false, false, false},
        {"held here, let go", false, true, true, false},
        {"held here, closed", false, true, true, true},
        {"held by another process's lock", true, false, false, false},
        {"held by another process's lock, let go", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartialLock other;
        RADOZEZ::UniqueFd flocked;
        if (c.otherUsesFlock) {
            flocked = open();
            ASSERT_EQ(::flock(flocked.get(), LOCK_EX | LOCK_NB), 0);
            // Closing the sole descriptor of that open file drops its flock.
            if (c.otherLetGo) flocked.Reset();
        } else {
            ASSERT_TRUE(other.Take(open(), std::chrono::milliseconds(0)));
            if (c.otherLetGo) c.otherCloses ? other.Close() : other.Unlock();
        }
        PartialLock mine;
        // Where the lock is free it must be taken without waiting; where it is held, a 50 ms wait
        // must still end in refusal.
        EXPECT_EQ(mine.Take(open(), std::chrono::milliseconds(c.taken ? 0 : 50)), c.taken);
        EXPECT_EQ(mine.locked(), c.taken);
        // A closed lock leaves no flock behind: another process may take it
        // unless the other holder still has it.
        mine.Close();
        const RADOZEZ::UniqueFd probe = open();
        // In the first case the other holder is a PartialLock, so the failing probe shows that it
        // holds the file's own flock too, and that the refused attempt did not disturb it.
        EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB) == 0, c.otherLetGo);
    }
}

// One upload of a file at a time; a holder that lets go within a moment
// (a session whose client just went away) is waited for.
TEST_F(ServerPaths, ASecondUploadOfAFileWaitsBrieflyForTheFirst) {
    RemotePath target;
    std::string why;
    ASSERT_TRUE(ParseRemotePath(disks, L"D:\\a.bin", target, why)) << why;
    UploadPartial first(reservations);
    // A StorageError tests true when there is an error, so false here means the upload was opened.
    ASSERT_FALSE(first.Open(target, 10, PartialOwner::Of("u", "s")));
    UploadPartial second(reservations);
    const StorageError busy = second.Open(target, 10, PartialOwner::Of("u", "s"));
    EXPECT_EQ(busy.refusal, "another upload of this file is in progress");
    EXPECT_EQ(busy.what, L"D:\\a.bin");

    // The second Open has to wait longer than these 50 ms to succeed. The join afterwards makes
    // sure Close has finished before the uploads are destroyed.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first.Close();
    });
    EXPECT_EQ(second.Open(target, 10, PartialOwner::Of("u", "s")).refusal, "");
    release.join();
    // The first upload wrote nothing, so the second finds no bytes to continue from.
    EXPECT_EQ(second.held(), 0);
}

// The sweep removes partials nobody wrote for the expiry, anywhere below a
// disk; never one an upload holds, a young one, an ordinary file, or one
// reached through a link that leads out of the disk.
TEST_F(ServerPaths, TheSweepRemovesOnlyExpiredPartialsThatNoUploadHolds) {
    namespace fs = std::filesystem;
    velk_test::TempDir outside;
    fs::create_directories(d.path() + "/sub/deep");
    // Sets both access and modification time into the past. The assertion returns from the lambda
    // alone, not from the test.
    const auto age = [](const std::string& path, int64_t seconds) {
        const timespec now{::time(nullptr) - seconds, 0};
        const timespec times[2] = {now, now};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    constexpr int64_t kDay = 86400;
    struct Case {
        std::string path;
        int64_t age;
        bool removed;
    };
    const Case cases[] = {
        {d.path() + "/" + PartialName("old.bin"), 8 * kDay, true},
        {d.path() + "/sub/deep/" + PartialName("old.bin"), 30 * kDay, true},
        {d.path() + "/" + PartialName("young.bin"), 6 * kDay, false},
        {d.path() + "/old-ordinary.bin", 30 * kDay, false},
        {outside.path() + "/" + PartialName("old.bin"), 30 * kDay, false},
    };
    fs::create_directory_symlink(outside.path(), d.path() + "/out");
    // The age is set after the write, since writing would make the file new again.
    for (const Case& c : cases) {
        velk_test::WriteFile(c.path, "data");
        age(c.path, c.age);
    }
    // An upload that holds an old partial keeps it.
    RemotePath held;
    std::string why;
    ASSERT_TRUE(ParseRemotePath(disks, L"D:\\sub\\held.bin", held, why)) << why;
    UploadPartial upload(reservations);
    ASSERT_FALSE(upload.Open(held, 10, PartialOwner::Of("u", "s")));
    const std::string heldPath = d.path() + "/sub/" + PartialName("held.bin");
    // Open has already created the partial next to its target, and it is aged afterwards. By its
    // time alone it would be swept, so the upload's hold is what must save it.
    age(heldPath, 30 * kDay);

    const std::atomic<bool> stopping{false};
    // With an expiry of 7 days, the partials aged 8 and 30 days inside the disk are the two
    // counted.
    EXPECT_EQ(SweepExpiredPartials(disks, 7 * kDay, stopping), 2);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
    EXPECT_TRUE(fs::exists(heldPath));
    upload.Close();
}

TEST(ServerRefusals, BlockTextsAreCodePage936AndFitTheBlock) {
    EXPECT_EQ(RefusalBlockText("D:\\a: no such file"), "ERROR,D:\\a: no such file");
    // The client reads these in code page 936.
    const std::string chinese = RefusalBlockText("\xe5\x86\xac");
    // The first 6 characters are the "ERROR," prefix.
    EXPECT_EQ(RADOZEZ::Gbk936ToWide(chinese.substr(6)), L"\u51ac");
    // A character that code page 936 lacks becomes a single question mark, not one for each of its
    // UTF-8 bytes.
    EXPECT_EQ(RefusalBlockText("x\xf0\x9f\x98\x80y"), "ERROR,x?y");
    std::string longReason;
    // 200 characters of two bytes each make 400 bytes, well past the block. After the 6-byte
    // prefix 249 bytes remain, an odd number, so a cut at exactly 255 would split a character; the
    // text has to stop at 254 or less.
    for (int i = 0; i < 200; ++i) longReason += "\xe5\x86\xac";
    const std::string cut = RefusalBlockText(longReason);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ((cut.size() - 6) % 2, 0u) << "never half a character";
}

}  // namespace
