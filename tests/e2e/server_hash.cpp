// velk-server's hash command against the real program: digests of whole
// files and of byte ranges, and every refusal naming the path as it was
// asked for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <future>
#include <vector>

#include "fixtures/Digest.h"
#include "fixtures/ServerProcess.h"
#include "server_client.h"

namespace {

using namespace server_test;

constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kSha256Empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Larger than the server's buffer, and not a multiple of it.
constexpr size_t kLargeSize = (5u << 19) + 123;

class ServerHash : public ::testing::Test {
protected:
    static velk_test::ServerOptions Options(const std::string& open, const std::string& closed) {
        velk_test::ServerOptions options;
        options.disks = {{'D', open}, {'E', closed}};
        options.rights = "D:rw";
        return options;
    }
    velk_test::TempDir outside;
    velk_test::TempDir open;
    velk_test::TempDir closed;
    std::string large = PatternBytes(kLargeSize, 7);
    velk_test::ServerProcess server{[this] {
        WriteFile(open.path() + "/abc.txt", "abc");
        WriteFile(open.path() + "/xabcx.bin", "xabcx");
        WriteFile(open.path() + "/empty", "");
        WriteFile(open.path() + "/large.bin", large);
        fs::create_directory(open.path() + "/folder");
        WriteFile(outside.path() + "/secret", "abc");
        fs::create_symlink(outside.path() + "/secret", open.path() + "/out");
        fs::create_symlink("abc.txt", open.path() + "/inside");
        WriteFile(closed.path() + "/abc.txt", "abc");
        return Options(open.path(), closed.path());
    }()};
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};

    std::wstring Hash(const std::wstring& path, const std::wstring& algorithm, const std::wstring& offset = L"",
                      const std::wstring& length = L"") {
        VELK::CommandPairs pairs = {{L"source_path", path}, {L"algorithm", algorithm}};
        if (!offset.empty()) pairs.emplace_back(L"offset", offset);
        if (!length.empty()) pairs.emplace_back(L"length", length);
        return cmd.Ask(Type::kFileHash, pairs);
    }
};

TEST_F(ServerHash, DigestsOfFilesAndRanges) {
    struct Case {
        const char* what;
        std::wstring path, algorithm, offset, length;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"whole file", L"D:\\abc.txt", L"sha256", L"", L"", std::string(kSha256Abc) + " 3"},
        {"md5", L"D:\\abc.txt", L"md5", L"", L"", std::string(kMd5Abc) + " 3"},
        {"a range inside", L"D:\\xabcx.bin", L"sha256", L"1", L"3", std::string(kSha256Abc) + " 3"},
        {"from an offset to the end", L"D:\\xabcx.bin", L"sha256", L"1", L"", velk_test::Sha256Hex("abcx") + " 4"},
        {"a range up to the end", L"D:\\xabcx.bin", L"sha256", L"2", L"3", velk_test::Sha256Hex("bcx") + " 3"},
        {"an empty range at the end", L"D:\\abc.txt", L"sha256", L"3", L"0", std::string(kSha256Empty) + " 0"},
        {"empty file", L"D:\\empty", L"sha256", L"", L"", std::string(kSha256Empty) + " 0"},
        {"many buffers", L"D:\\large.bin", L"sha256", L"", L"",
         velk_test::Sha256Hex(large) + " " + std::to_string(kLargeSize)},
        {"a range across buffers", L"D:\\large.bin", L"sha256", L"1000", L"2097152",
         velk_test::Sha256Hex(large.substr(1000, 2097152)) + " 2097152"},
        {"a link inside the disk", L"D:\\inside", L"sha256", L"", L"", std::string(kSha256Abc) + " 3"},
        {"a path written with extra backslashes", L"d:\\\\abc.txt\\", L"sha256", L"", L"",
         std::string(kSha256Abc) + " 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring answer = Hash(c.path, c.algorithm, c.offset, c.length);
        EXPECT_EQ(RADOZEZ::WideToUtf8(answer), c.answer);
    }
    // The two ranges of the same bytes agree.
    EXPECT_EQ(Hash(L"D:\\xabcx.bin", L"md5", L"1", L"3"), Hash(L"D:\\abc.txt", L"md5"));
}

TEST_F(ServerHash, RefusalsNameThePathAsAsked) {
    struct Case {
        const char* what;
        std::wstring path, algorithm, offset, length;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a folder", L"D:\\folder", L"sha256", L"", L"", "it is a folder"},
        {"a disk's root", L"D:\\", L"sha256", L"", L"", "it is a folder"},
        {"missing", L"D:\\none.txt", L"sha256", L"", L"", "no such file or folder"},
        {"out by ..", L"D:\\folder\\..\\..\\secret", L"sha256", L"", L"", ""},
        {"out by a link", L"D:\\out", L"sha256", L"", L"", "outside"},
        // Named by its disk, as every command names a disk it may not use.
        {"a disk without a right", L"E:\\abc.txt", L"sha256", L"", L"", "E: is not open to tester"},
        {"an unknown disk", L"Q:\\abc.txt", L"sha256", L"", L"", ""},
        {"an upload's partial", L"D:\\.velk-partial.abc.txt", L"sha256", L"", L"", ""},
        {"an unknown algorithm", L"D:\\abc.txt", L"sha1", L"", L"", "unknown hash algorithm \"sha1\""},
        {"no algorithm", L"D:\\abc.txt", L"", L"", L"", "unknown hash algorithm"},
        {"a range past the end", L"D:\\abc.txt", L"sha256", L"0", L"4", "beyond the end of the file (3 bytes)"},
        {"an offset past the end", L"D:\\abc.txt", L"sha256", L"4", L"", "beyond the end"},
        {"a huge range", L"D:\\abc.txt", L"sha256", L"1", L"999999999999999999", "beyond the end"},
        {"a huge offset", L"D:\\abc.txt", L"sha256", L"999999999999999999", L"999999999999999999",
         "beyond the end"},
        {"a negative length", L"D:\\abc.txt", L"sha256", L"0", L"-1", "decimal numbers"},
        {"a number too long", L"D:\\abc.txt", L"sha256", L"0", L"9999999999999999999999", "decimal numbers"},
        {"not a number", L"D:\\abc.txt", L"sha256", L"1e3", L"", "decimal numbers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = RADOZEZ::WideToUtf8(Hash(c.path, c.algorithm, c.offset, c.length));
        ASSERT_EQ(answer.rfind("ERROR,", 0), 0u) << answer;
        if (c.path[0] != L'E') {
            EXPECT_NE(answer.find(RADOZEZ::WideToUtf8(c.path)), std::string::npos) << answer;
        }
        EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    }
    // The connection goes on after each refusal.
    EXPECT_EQ(RADOZEZ::WideToUtf8(Hash(L"D:\\abc.txt", L"sha256")), std::string(kSha256Abc) + " 3");
}

// More hashes than the server runs at once all get their turn and the
// right digest; meanwhile other commands are answered.
TEST_F(ServerHash, ManyHashesAtOnceAreEachAnswered) {
    const std::string expected = velk_test::Sha256Hex(large) + " " + std::to_string(kLargeSize);
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 12; ++i)
        answers.push_back(std::async(std::launch::async, [this] {
            Commands own(server.host(), server.port(), server.wuser(), server.wpassword());
            return RADOZEZ::WideToUtf8(own.Ask(Type::kFileHash, {{L"source_path", L"D:\\large.bin"},
                                                                  {L"algorithm", L"sha256"}}));
        }));
    EXPECT_FALSE(IsError(cmd.Ask(Type::kDir, L"D:\\")));
    for (auto& answer : answers) EXPECT_EQ(answer.get(), expected);
}

// Hashes of a huge file (sparse: no disk space, but every byte is read and
// hashed) take the server's hashing turns; other commands are answered
// meanwhile, and a stop ends every hash at once instead of waiting, within
// a long grace, for the files' ends.
TEST(ServerHashStop, HugeHashesHoldNeitherOtherCommandsNorTheStop) {
    velk_test::TempDir disk;
    const std::string huge = disk.path() + "/huge.bin";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // 1 TiB: many minutes of hashing at any speed this machine has.
        ASSERT_EQ(::ftruncate(fd, int64_t{1} << 40), 0);
        ::close(fd);
    }
    WriteFile(disk.path() + "/abc.txt", "abc");
    velk_test::ServerOptions options;
    options.disks = {{'D', disk.path()}};
    options.logLevel = "debug";  // each hash says when it begins
    options.extraArguments = {"--shutdown-grace", "600"};
    velk_test::ServerProcess server(options);
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
    std::vector<std::unique_ptr<Commands>> hashing;
    for (int i = 0; i < 6; ++i) {
        hashing.push_back(std::make_unique<Commands>(server.host(), server.port(), server.wuser(), server.wpassword()));
        ASSERT_TRUE(hashing.back()->wire().SendFrame(VELK::BuildCommand(
            Type::kFileHash, nullptr,
            {{L"FileServer", L"127.0.0.1"}, {L"source_path", L"D:\\huge.bin"}, {L"algorithm", L"sha256"}})));
    }
    ASSERT_TRUE(server.process().WaitForErrorText("hashes D:\\huge.bin", 20000, hashing.size()))
        << server.Transcript();
    // Another connection's commands, while four hashes run and two wait.
    EXPECT_FALSE(IsError(cmd.Ask(Type::kDir, L"D:\\")));
    EXPECT_EQ(RADOZEZ::WideToUtf8(cmd.Ask(Type::kFolderSize, L"D:\\abc.txt")), "3");
    ::kill(server.process().pid(), SIGTERM);
    // Far less than the grace, and than any of the hashes would take.
    const std::optional<int> status = server.process().WaitForExit(60000);
    ASSERT_TRUE(status.has_value()) << server.Transcript();
    EXPECT_EQ(*status, 0) << server.Transcript();
    for (auto& connection : hashing) {
        // The stop closes the connections; an answer that made it out first
        // says why.
        const auto answer = connection->wire().ReceiveFrame(5);
        if (answer) {
            EXPECT_EQ(RADOZEZ::WideToUtf8(*answer), "ERROR,D:\\huge.bin: the server is stopping");
        }
    }
}

}  // namespace
