// Users file, password hashes, login requests and the server's option texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "command/CommandSession.h"
#include "fixtures/TempDir.h"
#include "options/ConfigFile.h"
#include "options/Options.h"
#include "options/RegularFile.h"
#include "protocol/CommandDocument.h"
#include "sessions/PeerAddress.h"
#include "sessions/Server.h"
#include "sessions/SocketFrames.h"
#include "storage/Disks.h"
#include "users/DiskRights.h"
#include "users/LoginThrottle.h"
#include "users/Users.h"

namespace {

using namespace VELK_Server;

// The wrong passwords are near misses: empty, one character short, one trailing space, another
// case. A check that trimmed, folded case or compared only a prefix would let one of them through.
TEST(ServerUsers, AHashVerifiesOnlyItsOwnPassword) {
    UserRecord record;
    ASSERT_TRUE(MakeUserRecord("alice", "correct horse", kMinIterations, record));
    EXPECT_EQ(record.iterations, kMinIterations);
    EXPECT_EQ(record.hash.size(), 32u);
    EXPECT_TRUE(VerifyPassword(record, "correct horse"));
    for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse"})
        EXPECT_FALSE(VerifyPassword(record, wrong)) << wrong;
    UserRecord again;
    ASSERT_TRUE(MakeUserRecord("alice", "correct horse", kMinIterations, again));
    // Each record gets its own salt, so the same name, password and iteration count still give a
    // different hash. Records can therefore not be compared by hash to see whether two passwords
    // are equal; only VerifyPassword can tell.
    EXPECT_NE(again.salt, record.salt);
    EXPECT_NE(again.hash, record.hash);
}

TEST(ServerUsers, TheUsersTextReadsBackAndBadLinesAreNamed) {
    UserRecord a, b;
    ASSERT_TRUE(MakeUserRecord("a", "pa", kMinIterations, a));
    // A name may hold a backslash and a space. The colon is what separates the fields of a line,
    // so only that character is a problem in a name.
    ASSERT_TRUE(MakeUserRecord("DOMAIN\\b c", "pb", kMinIterations, b));
    std::vector<UserRecord> read;
    std::string error;
    // The text gains an empty line and a comment line, and neither may count as a record or as an
    // error.
    ASSERT_TRUE(ParseUsersText(FormatUsersText({a, b}) + "\n# comment\n", read, error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(VerifyPassword(read[1], "pb"));
    EXPECT_EQ(read[1].name, "DOMAIN\\b c");

    // Formatting an empty list gives just what precedes the first record. Cutting off that length
    // leaves a's line alone, so it can be repeated below to get a duplicate name and no other
    // error.
    const std::string good = FormatUsersText({a}).substr(FormatUsersText({}).size());
    // Apart from the first and the last, each text spoils one field of an otherwise complete line.
    // A hash must have 64 hex digits, that is 32 bytes, so 62 digits are refused although they are
    // valid hex.
    const std::string bad[] = {
        "a:pbkdf2-sha256:1000:00ff\n",                            // fields missing
        "a:md5:1000:00ff:" + std::string(64, '0') + "\n",         // another scheme
        "a:pbkdf2-sha256:10:00ff:" + std::string(64, '0') + "\n", // too few iterations
        "a:pbkdf2-sha256:x:00ff:" + std::string(64, '0') + "\n",
        "a:pbkdf2-sha256:1000:zz:" + std::string(64, '0') + "\n",
        "a:pbkdf2-sha256:1000:00ff:" + std::string(62, '0') + "\n",
        ":pbkdf2-sha256:1000:00ff:" + std::string(64, '0') + "\n",
        good + good,                                              // the same name twice
    };
    for (const std::string& text : bad) {
        EXPECT_FALSE(ParseUsersText(text, read, error)) << text;
        // The message has to say which line is bad, since the file may be edited by hand.
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
}

TEST(ServerDiskRights, RightsTextsReadAsDisksAndRights) {
    using R = DiskRight;
    struct Case {
        std::string text;
        std::string canonical;
        // The rights expected for disks D, E and F. F is named in none of the texts, so it shows
        // what a disk gets that only a star, or nothing at all, covers.
        R d, e, f;
    };
    // A disk's own entry wins over the star wherever it stands: "E:rw,*:ro" gives E read-write and
    // D and F read-only. Without a star, a disk that is not named gets nothing. Text() puts
    // letters in upper case but keeps the order of the entries.
    const Case cases[] = {
        {"all", "all", R::kReadWrite, R::kReadWrite, R::kReadWrite},
        {"none", "none", R::kNone, R::kNone, R::kNone},
        {"D:rw,E:ro", "D:rw,E:ro", R::kReadWrite, R::kRead, R::kNone},
        {"d:ro", "D:ro", R::kRead, R::kNone, R::kNone},
        {"*:ro", "*:ro", R::kRead, R::kRead, R::kRead},
        {"*:ro,D:rw", "*:ro,D:rw", R::kReadWrite, R::kRead, R::kRead},
        {"E:rw,*:ro", "E:rw,*:ro", R::kRead, R::kReadWrite, R::kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DiskRights rights;
        std::string why;
        ASSERT_TRUE(DiskRights::Parse(c.text, rights, why)) << why;
        EXPECT_EQ(rights.Text(), c.canonical);
        EXPECT_EQ(rights.For(L'D'), c.d);
        // Asked with a small letter on purpose: the lookup, like the parser, takes either case.
        EXPECT_EQ(rights.For(L'e'), c.e);
        EXPECT_EQ(rights.For(L'F'), c.f);
    }
    // The empty text is refused, so no rights at all must be spelled "none". Disk letters may be
    // in either case but the words may not, hence "ALL" fails. A disk named twice is refused even
    // though one entry could have been made to win.
    for (const char* bad : {"", "D", "D:", "D:rx", "D:rw,", ",D:rw", "D:rw,D:ro", "1:rw", "DE:rw",
                            "D=rw", "D:rw E:ro", "ALL"}) {
        DiskRights rights;
        std::string why;
        EXPECT_FALSE(DiskRights::Parse(bad, rights, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

TEST(ServerDiskRights, AReadOnlyDiskRefusesWritesOfEveryUser) {
    Disk disk;
    disk.letter = L'E';
    // A default DiskRights allows everything, so "all" needs no parsing. "none" does hold a right,
    // but for D; it is none only as seen from disk E.
    DiskRights all, readOnly, none;
    std::string why;
    ASSERT_TRUE(DiskRights::Parse("E:ro", readOnly, why));
    ASSERT_TRUE(DiskRights::Parse("D:rw", none, why));
    EXPECT_TRUE(MayUse(disk, all, "a", Access::kWrite, why));
    EXPECT_TRUE(MayUse(disk, readOnly, "a", Access::kRead, why));
    EXPECT_FALSE(MayUse(disk, readOnly, "a", Access::kWrite, why));
    EXPECT_EQ(why, "E: is read-only for a");
    EXPECT_FALSE(MayUse(disk, none, "b", Access::kRead, why));
    EXPECT_EQ(why, "E: is not open to b");
    // The disk's own flag now overrides a user with full rights. Reading still works, and the
    // message adds the cause, so it differs from the one for a user whose rights are read-only.
    disk.readOnly = true;
    EXPECT_TRUE(MayUse(disk, all, "a", Access::kRead, why));
    EXPECT_FALSE(MayUse(disk, all, "a", Access::kWrite, why));
    EXPECT_EQ(why, "E: is read-only for a (a read-only disk)");
}

// Lines without rights (as every file held before) mean every disk,
// read-write; lines with rights keep them through a rewrite.
TEST(ServerUsers, RightsFollowTheHashAndOldLinesMeanEveryDisk) {
    UserRecord a, b;
    ASSERT_TRUE(MakeUserRecord("a", "pa", kMinIterations, a));
    ASSERT_TRUE(MakeUserRecord("b", "pb", kMinIterations, b));
    std::string why;
    // Only b gets rights of its own; a keeps the default, which must read back as unrestricted.
    ASSERT_TRUE(DiskRights::Parse("D:rw,E:ro", b.rights, why));
    const std::string text = FormatUsersText({a, b});
    std::vector<UserRecord> read;
    std::string error;
    ASSERT_TRUE(ParseUsersText(text, read, error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[0].rights.Unrestricted());
    EXPECT_EQ(read[1].rights.Text(), "D:rw,E:ro");
    EXPECT_TRUE(VerifyPassword(read[1], "pb"));
    // Formatting what was read gives the same text again, so a rewrite for one user does not alter
    // the lines of the others.
    EXPECT_EQ(FormatUsersText(read), text);
    const std::string old = "a:pbkdf2-sha256:1000:00ff:" + std::string(64, '0') + "\n";
    ASSERT_TRUE(ParseUsersText(old, read, error)) << error;
    EXPECT_EQ(read[0].rights.For(L'Q'), DiskRight::kReadWrite);
    // The final newline is cut off so that the rights can be appended as a sixth field. The rest
    // of the line is the one just accepted, so the failure comes from "rx" alone.
    EXPECT_FALSE(ParseUsersText(old.substr(0, old.size() - 1) + ":D:rx\n", read, error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
}

TEST(ServerUsers, TheDirectoryFollowsChangesOfItsFile) {
    velk_test::TempDir dir;
    const std::string path = dir.sub("users");
    std::string error;
    ASSERT_TRUE(AddOrReplaceUser(path, "u", "one", kMinIterations, error)) << error;
    UserDirectory users(path);
    ASSERT_TRUE(users.Load(error)) << error;
    EXPECT_TRUE(users.Check("u", "one"));
    EXPECT_FALSE(users.Check("v", "one"));
    ASSERT_TRUE(AddOrReplaceUser(path, "u", "two", kMinIterations, error)) << error;
    ASSERT_TRUE(AddOrReplaceUser(path, "v", "three", kMinIterations, error)) << error;
    // Load is not called after the two changes: Check itself has to notice that the file is
    // different. The old password must stop working as well as the new one start.
    EXPECT_FALSE(users.Check("u", "one"));
    EXPECT_TRUE(users.Check("u", "two"));
    EXPECT_TRUE(users.Check("v", "three"));
    // A broken edit keeps the users that were valid.
    std::ofstream(path, std::ios::app) << "garbage\n";
    EXPECT_TRUE(users.Check("u", "two"));
    // A file with a bad line is not rewritten, as that would mean dropping or guessing at what the
    // line held. The next call fails for another reason: a colon in the name would be read as the
    // end of the field.
    EXPECT_FALSE(AddOrReplaceUser(path, "w", "x", kMinIterations, error));
    EXPECT_FALSE(AddOrReplaceUser(dir.sub("other"), "bad:name", "x", kMinIterations, error));
}

// The directory's users are those of the file's last reading: a user who
// left it has its attached sockets shut down, and the rights of one who
// stayed are the new ones.
TEST(ServerUsers, ADirectoryThatLosesAUserClosesItsConnections) {
    velk_test::TempDir dir;
    const std::string path = dir.sub("users");
    std::string error;
    ASSERT_TRUE(AddOrReplaceUser(path, "u", "one", kMinIterations, error)) << error;
    ASSERT_TRUE(AddOrReplaceUser(path, "v", "two", kMinIterations, error)) << error;
    UserDirectory users(path);
    ASSERT_TRUE(users.Load(error)) << error;
    // In each pair the first socket is the server's end, which is attached to the user. The second
    // plays the client and shows whether the connection was shut down.
    int uPair[2], vPair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, uPair), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, vPair), 0);
    const uint64_t uToken = users.Attach("u", uPair[0]);
    users.Attach("v", vPair[0]);
    ASSERT_TRUE(RemoveUser(path, "v", error)) << error;
    DiskRights readOnly;
    ASSERT_TRUE(DiskRights::Parse("D:ro", readOnly, error)) << error;
    ASSERT_TRUE(SetUserRights(path, "u", readOnly, error)) << error;
    // Both edits take effect in this one reading, which compares the users it finds with those
    // known before. The sockets are looked at right after it, so the shutdown must have happened
    // by the time Load returns.
    ASSERT_TRUE(users.Load(error)) << error;
    char byte = 0;
    // On a stream socket, 0 means end of stream, while -1 with MSG_DONTWAIT means that the
    // connection is open and has no data. Without that flag the read on u's socket would block.
    EXPECT_EQ(::recv(vPair[1], &byte, 1, MSG_DONTWAIT), 0) << "v's connection is shut down";
    EXPECT_EQ(::recv(uPair[1], &byte, 1, MSG_DONTWAIT), -1) << "u's connection stays";
    DiskRights now;
    EXPECT_FALSE(users.CurrentRights("v", now));
    ASSERT_TRUE(users.CurrentRights("u", now));
    EXPECT_EQ(now.Text(), readOnly.Text());
    EXPECT_TRUE(users.Knows("u"));
    EXPECT_FALSE(users.Knows("v"));
    // A detached socket is left alone by the next change.
    users.Detach(uToken);
    ASSERT_TRUE(RemoveUser(path, "u", error)) << error;
    ASSERT_TRUE(users.Load(error)) << error;
    // Removing u would have shut this socket down had it still been attached. Detaching matters
    // because a descriptor number can be reused after a close, and a stale entry would then hit
    // some other connection.
    EXPECT_EQ(::recv(uPair[1], &byte, 1, MSG_DONTWAIT), -1);
    for (int fd : {uPair[0], uPair[1], vPair[0], vPair[1]}) ::close(fd);
}

// Only a regular file within its cap is read; anything else is refused at
// once, saying what it is.
TEST(ServerFiles, OnlyARegularFileWithinItsCapIsRead) {
    velk_test::TempDir dir;
    velk_test::WriteFile(dir.sub("fits"), "12345678");
    velk_test::WriteFile(dir.sub("empty"), "");
    velk_test::WriteFile(dir.sub("large"), "123456789");
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
    // here instead of failing it.
    ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
    ::symlink(dir.sub("fits").c_str(), dir.sub("link").c_str());
    struct Case {
        std::string path;
        bool read;
        std::string said;
    };
    // With a cap of 8 bytes the file of exactly 8 is read and the one of 9 is not. /dev/zero has
    // no end, so it must be refused by its type and not by reading up to the cap. A link is
    // followed and judged by its target.
    const Case cases[] = {
        {dir.sub("fits"), true, ""},
        {dir.sub("empty"), true, ""},
        {dir.sub("link"), true, ""},
        {dir.sub("large"), false, "larger than"},
        {dir.sub("fifo"), false, "is a FIFO, not a regular file"},
        {"/dev/zero", false, "is a character device"},
        {dir.path(), false, "is a folder"},
        {dir.sub("missing"), false, "No such file"},
    };
    for (const Case& c : cases) {
        std::string text, error;
        struct stat status {};
        EXPECT_EQ(ReadRegularFile(c.path, 8, text, error, &status), c.read) << c.path << ": " << error;
        if (c.read) {
            // The status describes the file that was read; for the link that is the target, whose
            // 8 bytes match the text.
            EXPECT_EQ(static_cast<off_t>(text.size()), status.st_size) << c.path;
        } else {
            EXPECT_NE(error.find(c.said), std::string::npos) << c.path << ": " << error;
        }
    }
}

TEST(ServerFiles, ConfigurationLinesThatSetNoOptionAreNamed) {
    // The checker knows no option names itself; the caller decides through this function which
    // keys exist.
    const auto known = [](const std::string& key) { return key == "disk" || key == "listen"; };
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"", ""},
        {"# comment\n; comment\n\n[default]\nlisten = \"127.0.0.1:0\"\n", ""},
        {"\"listen\" = x # trailing comment\n", ""},
        {"disk = [\"D=/a\",\n  \"E=/b\"]\nlisten = x\n", ""},
        {"listen = x\r\n[[[[\r\n", "line 2: \"[[[[\" is not an option line"},
        {"listen = x\nlisten-address = y\n", "line 2: \"listen-address\" is not an option"},
        {"[server]\n", "line 1: \"[server]\" is not an option line"},
        {"listen\n", "line 1: \"listen\" is not an option line"},
        {"= x\n", "line 1: \"= x\" has no key"},
        {"listen =   # nothing\n", "line 1: \"listen\" has no value"},
        {"\ndisk = [\"D=/a\",\n\"E=/b\"\n", "line 2: the list of \"disk\" has no closing ']'"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(CheckConfigLines(c.text, known, error), c.error.empty()) << c.text << error;
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
}

// A login that passed passes again from memory; that never lets a wrong,
// a shortened or a longer password in, nor a user whose record changed or
// went away.
TEST(ServerUsers, ARecentLoginPassesAgainButNothingElseDoes) {
    velk_test::TempDir dir;
    const std::string path = dir.sub("users");
    std::string error;
    ASSERT_TRUE(AddOrReplaceUser(path, "u", "right", kMinIterations, error)) << error;
    ASSERT_TRUE(AddOrReplaceUser(path, "v", "other", kMinIterations, error)) << error;
    UserDirectory users(path);
    ASSERT_TRUE(users.Load(error)) << error;
    // The first round has to verify the password against the hash; later rounds can answer from
    // memory. The wrong ones come after the right one in each round, so they are tried while a
    // remembered login exists.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(users.Check("u", "right")) << round;
        const std::string wrongs[] = {"wrong", "righ", "rightx", "", "Right"};
        for (const std::string& wrong : wrongs)
            EXPECT_FALSE(users.Check("u", wrong)) << round << " " << wrong;
        // The password remembered for u must not open another account, whether that name exists or
        // not.
        EXPECT_FALSE(users.Check("v", "right")) << round;
        EXPECT_FALSE(users.Check("w", "right")) << round;
    }
    // The same password again makes a new record (a new salt): still fine.
    ASSERT_TRUE(AddOrReplaceUser(path, "u", "right", kMinIterations, error)) << error;
    EXPECT_TRUE(users.Check("u", "right"));
    std::vector<UserRecord> records;
    ASSERT_TRUE(LoadUsersFile(path, records, error)) << error;
    // The user is removed by rewriting the file, without telling the directory. The next Check
    // must see the change before it consults its memory, or the removed user would still get in.
    std::erase_if(records, [](const UserRecord& r) { return r.name == "u"; });
    ASSERT_TRUE(SaveUsersFile(path, records, error)) << error;
    EXPECT_FALSE(users.Check("u", "right"));
    EXPECT_TRUE(users.Check("v", "other"));
}

TEST(ServerLogin, TheUserPairComesFirstAndTheWindowsPairStandsIn) {
    // Builds a login command with both pairs of credentials; the other fields are the same in
    // every call.
    auto login = [](const std::wstring& user, const std::wstring& pwd, const std::wstring& winUser,
                    const std::wstring& winPwd) {
        return VELK::BuildCommand(VELK::CommandType::kLogin, nullptr,
                                  {{L"LoginServer", L"s"}, {L"port", L"1"}, {L"sessionId", L"id"},
                                   {L"user", user}, {L"pwd", pwd}, {L"winUser", winUser},
                                   {L"winUserPwd", winPwd}});
    };
    LoginRequest request;
    std::string why;
    ASSERT_TRUE(ReadLoginRequest(login(L"u", L"p", L"w", L"q"), request, why));
    EXPECT_EQ(request.user, "u");
    EXPECT_EQ(request.password, "p");
    EXPECT_EQ(request.sessionId, "id");
    // An empty user name switches to the Windows pair as a whole. The password is then "q",
    // although "p" was given too: the two pairs are never mixed.
    ASSERT_TRUE(ReadLoginRequest(login(L"", L"p", L"w", L"q"), request, why));
    EXPECT_EQ(request.user, "w");
    EXPECT_EQ(request.password, "q");
    // Text that is not XML and a command that carries no login fields are both refused.
    EXPECT_FALSE(ReadLoginRequest(L"<not xml", request, why));
    EXPECT_FALSE(ReadLoginRequest(VELK::BuildCommand(17, nullptr, {}), request, why));
}

TEST(ServerOptions, PortRangesAndListeningAddresses) {
    uint16_t low = 0, high = 0;
    std::string error;
    EXPECT_TRUE(ParsePortRange("40000-40100", low, high, error));
    EXPECT_EQ(low, 40000);
    EXPECT_EQ(high, 40100);
    // Both ends are required, in ascending order and from 1 to 65535. The whole text must be used
    // up, so "1-2x" fails even though it starts with a valid range.
    for (const char* bad : {"", "40000", "40100-40000", "0-10", "1-70000", "a-b", "1-2x"})
        EXPECT_FALSE(ParsePortRange(bad, low, high, error)) << bad;

    struct Case {
        const char* text;
        bool ok;
        const char* endpoint;
    };
    // Unlike in a range, port 0 is allowed here; binding to it lets the system choose a free port.
    // A missing host and a star both mean every IPv4 address. IPv6 addresses stand in brackets,
    // which keep their colons apart from the one before the port.
    const Case cases[] = {
        {"127.0.0.1:0", true, "127.0.0.1:0"},
        {"0.0.0.0:7000", true, "0.0.0.0:7000"},
        {":7000", true, "0.0.0.0:7000"},
        {"*:7000", true, "0.0.0.0:7000"},
        {"[::1]:7001", true, "[::1]:7001"},
        {"127.0.0.1", false, ""},
        {"127.0.0.1:70000", false, ""},
        {"127.0.0.1:x", false, ""},
        {"[::1:7", false, ""},
    };
    for (const Case& c : cases) {
        sockaddr_storage address{};
        socklen_t length = 0;
        EXPECT_EQ(ParseListenAddress(c.text, address, length, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(EndpointText(address), c.endpoint);
        }
    }
}

}  // namespace

namespace {

using namespace VELK_Server;

// Checking a name that does not exist should take as long as the slowest real one. With a lower
// count the time of a refusal would tell whether the name is known. Without any users the default
// count applies.
TEST(ServerUsers, AnUnknownNameCostsTheHighestIterationCount) {
    struct Case {
        std::vector<int> counts;
        int expected;
    };
    const Case cases[] = {
        {{}, kDefaultIterations},
        {{1000}, 1000},
        {{1000, 250000, 100000}, 250000},  // not the first record's count
        {{5000, 2000}, 5000},
    };
    for (const Case& c : cases) {
        std::vector<UserRecord> records;
        // Only the counts matter here, so salt and hash are mere placeholders and the rights stay
        // at their default.
        for (int count : c.counts) records.push_back(UserRecord{"u" + std::to_string(count), count, "s", "h", {}});
        EXPECT_EQ(UnknownUserIterations(records), c.expected) << c.counts.size();
    }
}

TEST(LoginThrottle, FailuresDelayTheirAddressAndUserUpToTheCeiling) {
    LoginThrottle throttle;
    throttle.SetCeiling(std::chrono::seconds(4));
    using Ms = std::chrono::milliseconds;
    struct Case {
        int failures;
        Ms pair, address;
    };
    // The delay of a pair doubles from 250 ms with each failure: four give 250 * 8 = 2000 ms, five
    // reach the ceiling of 4000. An address pays nothing for its first four; then 100 ms after the
    // fifth and 400 ms after the ninth, up to the same ceiling.
    const Case cases[] = {{0, Ms(0), Ms(0)},       {1, Ms(250), Ms(0)},     {2, Ms(500), Ms(0)},
                          {4, Ms(2000), Ms(0)},    {5, Ms(4000), Ms(100)},  {9, Ms(4000), Ms(400)},
                          {40, Ms(4000), Ms(4000)}};
    for (const Case& c : cases) {
        EXPECT_EQ(throttle.PairDelay(c.failures), c.pair) << c.failures;
        EXPECT_EQ(throttle.AddressDelay(c.failures), c.address) << c.failures;
    }
    // After failures the same address and user wait; another address does not.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(throttle.Take("192.0.2.1", "alice").refused);
        throttle.Failed("192.0.2.1", "alice");
    }
    EXPECT_GT(throttle.Take("192.0.2.1", "alice").wait.count(), 0);
    // The three failures also count against alice from elsewhere, but her account still has free
    // guesses, so another address does not wait.
    EXPECT_EQ(throttle.Take("192.0.2.2", "alice").wait.count(), 0);
    // Parallel attempts queue up; past the ceiling they are refused unchecked.
    bool refused = false;
    // The test never sleeps, so each turn is queued behind the ones before it and the waits add up
    // until one would pass 4 s. The bound of 20 only keeps the loop finite should no refusal come.
    for (int i = 0; i < 20 && !refused; ++i) refused = throttle.Take("192.0.2.1", "alice").refused;
    EXPECT_TRUE(refused);
    // Off: nothing waits.
    throttle.SetCeiling(std::chrono::milliseconds(0));
    EXPECT_EQ(throttle.Take("192.0.2.1", "alice").wait.count(), 0);
}

TEST(LoginThrottle, EachUserHasOneBudgetOfGuessesAcrossAddresses) {
    using Ms = std::chrono::milliseconds;
    LoginThrottle throttle;
    throttle.SetCeiling(std::chrono::seconds(2));
    struct Delay {
        int guesses;
        Ms delay;
    };
    // Ten guesses are free. From the eleventh the delay starts at 250 ms and doubles with every
    // second guess, 500 ms at 13 and 1000 ms at 15, until the ceiling of 2 s holds it.
    for (const Delay& d : {Delay{0, Ms(0)}, Delay{10, Ms(0)}, Delay{11, Ms(250)}, Delay{13, Ms(500)},
                           Delay{15, Ms(1000)}, Delay{40, Ms(2000)}})
        EXPECT_EQ(throttle.AccountDelay(d.guesses), d.delay) << d.guesses;
    // Trusted: this address logged in as alice before the guessing starts.
    ASSERT_FALSE(throttle.Take("192.0.2.200", "alice").refused);
    throttle.Succeeded("192.0.2.200", "alice");
    struct Case {
        const char* name;
        // Passed on to Take. Names that are not known share a single budget; otherwise a new name
        // for each guess would never run into a delay.
        bool known;
        std::string (*user)(int);
    };
    const Case cases[] = {
        {"one known user", true, [](int) { return std::string("alice"); }},
        {"a new unknown name each time", false, [](int i) { return "ghost" + std::to_string(i); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A burst from 60 addresses at once, none failed yet: one guess
        // each, and still only a few are checked without a wait.
        int immediate = 0;
        int refused = 0;
        for (int i = 0; i < 60; ++i) {
            // Each address asks only once and nothing is reported as failed, so neither the pair
            // nor the address causes a delay. What slows these turns is the account budget alone,
            // which is why a refusal must have forAccount set.
            const LoginThrottle::Turn turn =
                throttle.Take("198.51.100." + std::to_string(i), c.user(i), c.known);
            if (turn.refused) {
                EXPECT_TRUE(turn.forAccount);
                ++refused;
            } else if (turn.wait.count() == 0) {
                ++immediate;
            }
        }
        // Counts 0 to 10 cost nothing, which makes at most 11 immediate turns. The rest queue up,
        // and few of their delays fit below the 2 s ceiling, so more than half of the 60 are
        // refused.
        EXPECT_LE(immediate, 11);
        EXPECT_GT(refused, 30);
    }
    // Neither budget touches another user, nor alice at her own address.
    EXPECT_EQ(throttle.Take("198.51.100.1", "bob").wait.count(), 0);
    EXPECT_EQ(throttle.Take("192.0.2.200", "alice").wait.count(), 0);
    // alice on several connections from a new address, her budget spent:
    // one turn is taken, the others ask again until it passes, then go.
    throttle.SetCeiling(std::chrono::seconds(30));
    const LoginThrottle::Turn first = throttle.Take("203.0.113.1", "alice");
    ASSERT_FALSE(first.refused);
    // A turn of the same address and user is still open, so the caller is told to ask again
    // instead of being queued or refused. Succeeded closes that turn, and the next Take gets a
    // real one.
    EXPECT_TRUE(throttle.Take("203.0.113.1", "alice").again);
    EXPECT_TRUE(throttle.Take("203.0.113.1", "alice").again);
    throttle.Succeeded("203.0.113.1", "alice");
    const LoginThrottle::Turn next = throttle.Take("203.0.113.1", "alice");
    EXPECT_FALSE(next.again || next.refused);
    // (The first turn's own start still holds the address.)
    EXPECT_LE(next.wait, first.wait);
}

TEST(LoginThrottle, AnAddressIsPenalizedOnlyWhileItsOwnDelayRuns) {
    LoginThrottle throttle;
    throttle.SetCeiling(std::chrono::seconds(4));
    struct Case {
        int failures;  // of different users, from 192.0.2.1
        bool penalized;
    };
    // Up to 4 failures cost the address nothing (a user's own delay does
    // not count); from the 5th its own delay runs (0.2 s after the 7th).
    const Case cases[] = {{0, false}, {1, false}, {4, false}, {7, true}, {12, true}};
    for (const Case& c : cases) {
        // A new throttle for each case, because failures would otherwise add up from one case to
        // the next. Every failure uses another name, so no pair has more than one and only the
        // address's own count grows.
        LoginThrottle fresh;
        fresh.SetCeiling(std::chrono::seconds(4));
        for (int i = 0; i < c.failures; ++i) fresh.Failed("192.0.2.1", "u" + std::to_string(i));
        EXPECT_EQ(fresh.AddressPenalized("192.0.2.1"), c.penalized) << c.failures;
        EXPECT_FALSE(fresh.AddressPenalized("192.0.2.2")) << c.failures;
    }
    // Once the delay has run out, the address is welcome again.
    for (int i = 0; i < 12; ++i) throttle.Failed("192.0.2.1", "u" + std::to_string(i));
    ASSERT_TRUE(throttle.AddressPenalized("192.0.2.1"));
    bool cleared = false;
    // Polls for up to 250 * 20 ms = 5 s, which is longer than the 4 s ceiling, so any delay the
    // address can have must end within the loop.
    for (int i = 0; i < 250 && !cleared; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cleared = !throttle.AddressPenalized("192.0.2.1");
    }
    EXPECT_TRUE(cleared);
    // Off: nobody is.
    throttle.Failed("192.0.2.1", "again");
    throttle.SetCeiling(std::chrono::milliseconds(0));
    EXPECT_FALSE(throttle.AddressPenalized("192.0.2.1"));
}

}  // namespace
