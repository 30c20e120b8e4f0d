// LoadFileEx against a scripted server: the control blocks and bytes of
// each direction, resume, refusals and the local failures that keep the
// connection in step.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "VELK_Cmd.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/TaskPolling.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "platform/LastError.h"
#include "transfer/DataProtocol.h"
#include "transfer/FileStream.h"
#include "transfer/ResumeTrailer.h"

namespace {

using velk_test::ExpectClientCloses;
using velk_test::Load;
using velk_test::PatternBytes;
using velk_test::PeerConnection;
using velk_test::ReadFile;
using velk_test::ScriptedPeer;
using velk_test::WaitFor;
using velk_test::Wide;
using velk_test::WriteFile;
using VELK::CLSS;

constexpr size_t kBlock = VELK::kBlockSize;
constexpr int kThrew = -2;

std::string Number(size_t n) { return std::to_string(n); }

std::string Trailer(int64_t size, int64_t offset) {
    unsigned char bytes[VELK::kTrailerSize];
    EXPECT_TRUE(VELK::EncodeTrailer(size, offset, bytes));
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// The offset of the valid trailer at size in the file at path, or -1.
int64_t TrailerOffset(const std::string& path, int64_t size) {
    const std::string content = ReadFile(path);
    if (content.size() < static_cast<size_t>(size) + VELK::kTrailerSize) return -1;
    int64_t offset = -1;
    if (!VELK::DecodeTrailer(reinterpret_cast<const unsigned char*>(content.data()) + size, size,
                             offset)) {
        return -1;
    }
    return offset;
}

// Waits (bounded) until the client has counted every byte, then checks
// that it does not show 100.0 before the file's exchange is complete.
void ExpectNotCompleteYet(const CLSS& task, size_t size) {
    WaitFor([&] { return Load(task.doneSize) >= static_cast<int64_t>(size); }, 500);
    EXPECT_EQ(Load(task.doneSize), static_cast<int64_t>(size));
    EXPECT_LT(Load(task.progress), 100.0);
}

struct Outcome {
    int result = 0;  // kThrew when LoadFileEx threw
    std::wstring thrown;
    std::wstring errorText;
    int32_t errorNumber = 0;
};

class FileStream : public ::testing::Test {
protected:
    // One LoadFileEx call on this thread over a fresh connection to peer.
    Outcome Run(ScriptedPeer& peer, const std::wstring& localPath, int direction,
                std::chrono::milliseconds sendRetryPause = std::chrono::milliseconds(1)) {
        Outcome outcome;
        ACE_SOCK_Stream stream;
        ACE_SOCK_Connector connector;
        const ACE_INET_Addr address(peer.port(), "127.0.0.1");
        EXPECT_EQ(connector.connect(stream, address), 0);
        try {
            outcome.result = VELK::LoadFileEx(localPath, stream, direction, &task.progress,
                                              &timeout, &outcome.errorText, &task,
                                              sendRetryPause);
        } catch (const std::wstring& message) {
            outcome.result = kThrew;
            outcome.thrown = message;
        }
        outcome.errorNumber = RADOZEZ::CurrentErrorNumber();
        stream.close();
        peer.Wait();
        return outcome;
    }
    std::string Path(const std::string& name) const { return dir.sub(name); }
    std::wstring WPath(const std::string& name) const { return Wide(dir.sub(name)); }
    void ResetTask() { task = CLSS(L"127.0.0.1", 0, L"", L"", 0, false); }

    velk_test::TempDir dir;
    CLSS task{L"127.0.0.1", 0, L"", L"", 0, false};
    ACE_Time_Value timeout{2, 0};
};

// ------------------------------------------------------------------ upload

TEST_F(FileStream, UploadSendsSizeThenExactlyTheBytesFromTheReplyOffset) {
    struct Case {
        size_t size;
        size_t offset;
    };
    const Case cases[] = {
        {0, 0},                  // no data, no final block
        {5, 0},                  // one short piece
        {kBlock, 0},             // one whole block, no tail
        {2 * kBlock + 5, 0},     // two blocks and 5 bytes
        {2 * kBlock + 5, kBlock},  // the server holds the first block
        {2 * kBlock + 5, 2 * kBlock + 5},  // the server holds all of it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " from " << c.offset);
        ResetTask();
        const std::string content = PatternBytes(c.size, 7);
        WriteFile(Path("up.bin"), content);
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadControlBlock(), Number(c.size));
            p.WriteControlBlock(Number(c.offset));
            if (c.size > 0) {
                const std::string got = p.ReadExact(c.size - c.offset);
                EXPECT_TRUE(got == content.substr(c.offset)) << "data differs";
                ExpectNotCompleteYet(task, c.size);
                p.WriteControlBlock("0");
            }
            ExpectClientCloses(p);
        }});
        const Outcome outcome = Run(peer, WPath("up.bin"), 1);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.thrown, L"");
        EXPECT_EQ(Load(task.progress), 100.0);
        EXPECT_EQ(Load(task.totalSize), static_cast<int64_t>(c.size));
        // The reply offset counts at once, every piece moved after it.
        EXPECT_EQ(Load(task.doneSize), static_cast<int64_t>(c.size));
    }
}

TEST_F(FileStream, UploadRefusedOrGivenAnUnusableOffsetFailsThatFileInStep) {
    struct Case {
        const char* reply;
        std::wstring errorText;
    };
    const size_t size = kBlock + 1;
    const std::wstring path = WPath("up.bin");
    const Case cases[] = {
        {"ERROR,disk full", L"disk full"},
        {"ERROR,", L""},
        {"-5", L"LoadFileEx function received the resume offset -5 for " + path +
                   L", which holds 716801 bytes."},
        {"716802", L"LoadFileEx function received the resume offset 716802 for " + path +
                       L", which holds 716801 bytes."},
    };
    WriteFile(Path("up.bin"), PatternBytes(size));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ResetTask();
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadControlBlock(), Number(size));
            p.WriteControlBlock(c.reply);
            ExpectClientCloses(p);  // nothing more for this file
        }});
        const Outcome outcome = Run(peer, WPath("up.bin"), 1);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.errorText, c.errorText);
        EXPECT_EQ(outcome.errorNumber, 0);
        EXPECT_EQ(Load(task.doneSize), 0);
    }
}

TEST_F(FileStream, UploadOfAFileThatCannotBeSentSkipsIt) {
    std::filesystem::create_directory(Path("folder"));
    const std::string longPath = dir.path() + "/" + std::string(200, 'd') + "/" +
                                 std::string(4000, 'f');
    struct Case {
        std::wstring path;
        int32_t number;
    };
    const Case cases[] = {
        {WPath("missing.bin"), ENOENT},
        {WPath("folder"), EISDIR},
        {Wide(longPath), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        ScriptedPeer peer({[](PeerConnection& p) {
            EXPECT_EQ(p.ReadControlBlock(), VELK::kSkipProcess);
            p.WriteControlBlock("0");
            ExpectClientCloses(p);
        }});
        const Outcome outcome = Run(peer, c.path, 1);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.errorText, c.path + L" connect failed. " + Wide(std::strerror(c.number)));
        EXPECT_EQ(outcome.errorNumber, c.number);
    }
}

TEST_F(FileStream, UploadOfAGrowingFileSendsOnlyTheAnnouncedSize) {
    const std::string content = PatternBytes(kBlock + 10, 3);
    WriteFile(Path("grows.bin"), content);
    ScriptedPeer peer({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadControlBlock(), Number(content.size()));
        WriteFile(Path("grows.bin"), content + std::string(5000, 'x'));
        p.WriteControlBlock("0");
        EXPECT_TRUE(p.ReadExact(content.size()) == content);
        p.WriteControlBlock("0");
        ExpectClientCloses(p);
    }});
    const Outcome outcome = Run(peer, WPath("grows.bin"), 1);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Load(task.doneSize), static_cast<int64_t>(content.size()));
}

TEST_F(FileStream, UploadOfAShrinkingFileFailsOutOfStep) {
    const std::string content = PatternBytes(2 * kBlock, 4);
    WriteFile(Path("shrinks.bin"), content);
    ScriptedPeer peer({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadControlBlock(), Number(content.size()));
        ::truncate(Path("shrinks.bin").c_str(), kBlock + 3);
        p.WriteControlBlock("0");
        EXPECT_TRUE(p.ReadExact(kBlock) == content.substr(0, kBlock));
        EXPECT_TRUE(p.WaitForClose(5000));
    }});
    const Outcome outcome = Run(peer, WPath("shrinks.bin"), 1);
    EXPECT_EQ(outcome.result, kThrew);
    EXPECT_EQ(outcome.thrown, WPath("shrinks.bin") +
                                  L" became shorter while it was being sent: it ends at byte "
                                  L"716803 of the 1433600 announced.");
}

TEST_F(FileStream, UploadCutMidwayResumesFromTheServersOffset) {
    const std::string content = PatternBytes(3 * kBlock, 5);
    WriteFile(Path("cut.bin"), content);
    ScriptedPeer first({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadControlBlock(), Number(content.size()));
        p.WriteControlBlock("0");
        EXPECT_TRUE(p.ReadExact(kBlock) == content.substr(0, kBlock));
        p.Reset();
    }});
    const Outcome cut = Run(first, WPath("cut.bin"), 1);
    EXPECT_EQ(cut.result, kThrew);
    EXPECT_NE(cut.thrown, L"");
    EXPECT_LT(Load(task.progress), 100.0);

    ResetTask();
    ScriptedPeer second({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadControlBlock(), Number(content.size()));
        p.WriteControlBlock(Number(kBlock));
        EXPECT_TRUE(p.ReadExact(2 * kBlock) == content.substr(kBlock));
        p.WriteControlBlock("0");
        ExpectClientCloses(p);
    }});
    const Outcome resumed = Run(second, WPath("cut.bin"), 1);
    EXPECT_EQ(resumed.result, 0);
    EXPECT_EQ(Load(task.doneSize), static_cast<int64_t>(content.size()));
}

TEST_F(FileStream, UploadToAPeerThatVanishedFailsWithoutRetrying) {
    // A reset or a close leaves no connection that a later send could use:
    // the first failed send ends the upload, before any retry pause.
    const std::string content = PatternBytes(40 * kBlock, 6);
    WriteFile(Path("gone.bin"), content);
    constexpr auto kPause = std::chrono::seconds(5);
    struct Case {
        const char* name;
        bool reset;
    } cases[] = {{"reset", true}, {"close", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTask();
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadControlBlock(), Number(content.size()));
            p.WriteControlBlock("0");
            EXPECT_TRUE(p.ReadExact(kBlock) == content.substr(0, kBlock));
            if (c.reset) p.Reset(); else p.Close();
        }});
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = Run(peer, WPath("gone.bin"), 1, kPause);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPause);
        EXPECT_EQ(outcome.result, kThrew);
        EXPECT_TRUE(outcome.errorNumber == ECONNRESET || outcome.errorNumber == EPIPE)
            << outcome.errorNumber;
    }
}

TEST_F(FileStream, UploadTimesOutWaitingForTheReply) {
    WriteFile(Path("up.bin"), "abc");
    timeout = ACE_Time_Value(0, 200000);
    ScriptedPeer peer({[](PeerConnection& p) {
        EXPECT_EQ(p.ReadControlBlock(), "3");
        EXPECT_TRUE(p.WaitForClose(5000));
    }});
    const Outcome outcome = Run(peer, WPath("up.bin"), 1);
    EXPECT_EQ(outcome.result, kThrew);
    EXPECT_EQ(outcome.thrown, Wide(std::strerror(ETIME)));
    EXPECT_EQ(outcome.errorNumber, ETIME);
}

// ---------------------------------------------------------------- download

TEST_F(FileStream, DownloadReceivesTheAnnouncedSizeAndEndsWithoutTrailer) {
    const size_t sizes[] = {0, 5, kBlock, 2 * kBlock, 2 * kBlock + 5};
    for (const size_t size : sizes) {
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << (existed ? " over an old file" : ""));
            ResetTask();
            std::filesystem::remove(Path("down.bin"));
            if (existed) WriteFile(Path("down.bin"), "old content that is longer than five");
            const std::string content = PatternBytes(size, 9);
            ScriptedPeer peer({[&](PeerConnection& p) {
                p.WriteControlBlock(Number(size));
                EXPECT_EQ(p.ReadControlBlock(), "0");
                if (size > 0) {
                    p.Write(content);
                    EXPECT_EQ(p.ReadControlBlock(), "0");  // the final acknowledgement
                }
                ExpectClientCloses(p);
            }});
            const Outcome outcome = Run(peer, WPath("down.bin"), 0);
            EXPECT_EQ(outcome.result, 0);
            EXPECT_EQ(outcome.thrown, L"");
            EXPECT_TRUE(ReadFile(Path("down.bin")) == content) << "content differs";
            EXPECT_EQ(Load(task.progress), 100.0);
            EXPECT_EQ(Load(task.totalSize), static_cast<int64_t>(size));
            EXPECT_EQ(Load(task.doneSize), static_cast<int64_t>(size));
        }
    }
}

TEST_F(FileStream, DownloadWritesATrailerAfterEachWholeBlock) {
    const std::string content = PatternBytes(2 * kBlock, 10);
    ScriptedPeer peer({[&](PeerConnection& p) {
        p.WriteControlBlock(Number(content.size()));
        EXPECT_EQ(p.ReadControlBlock(), "0");
        p.Write(content.substr(0, kBlock));
        // The client waits for the second block, its trailer written.
        int64_t offset = -1;
        WaitFor(
            [&] {
                offset = TrailerOffset(Path("down.bin"), content.size());
                return offset == static_cast<int64_t>(kBlock);
            },
            500, std::chrono::milliseconds(10));
        EXPECT_EQ(offset, static_cast<int64_t>(kBlock));
        EXPECT_LT(Load(task.progress), 100.0);
        p.Write(content.substr(kBlock));
        EXPECT_EQ(p.ReadControlBlock(), "0");
        ExpectClientCloses(p);
    }});
    const Outcome outcome = Run(peer, WPath("down.bin"), 0);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(ReadFile(Path("down.bin")) == content);
}

TEST_F(FileStream, DownloadCutAfterItsFirstBlockResumesThere) {
    const std::string content = PatternBytes(2 * kBlock + 100, 11);
    ScriptedPeer first({[&](PeerConnection& p) {
        p.WriteControlBlock(Number(content.size()));
        EXPECT_EQ(p.ReadControlBlock(), "0");
        p.Write(content.substr(0, kBlock + 10));
        p.Close();
    }});
    const Outcome cut = Run(first, WPath("down.bin"), 0);
    EXPECT_EQ(cut.result, kThrew);
    EXPECT_EQ(cut.thrown, L"connection aborted");  // a block other than the last
    EXPECT_EQ(TrailerOffset(Path("down.bin"), content.size()), static_cast<int64_t>(kBlock));

    ResetTask();
    ScriptedPeer second({[&](PeerConnection& p) {
        p.WriteControlBlock(Number(content.size()));
        EXPECT_EQ(p.ReadControlBlock(), Number(kBlock));
        p.Write(content.substr(kBlock));
        EXPECT_EQ(p.ReadControlBlock(), Number(kBlock));
        ExpectClientCloses(p);
    }});
    const Outcome resumed = Run(second, WPath("down.bin"), 0);
    EXPECT_EQ(resumed.result, 0);
    EXPECT_TRUE(ReadFile(Path("down.bin")) == content) << "not byte-identical";
    EXPECT_EQ(Load(task.doneSize), static_cast<int64_t>(content.size()));
}

TEST_F(FileStream, DownloadCutInItsLastPieceKeepsTheTrailer) {
    const std::string content = PatternBytes(kBlock + 100, 12);
    ScriptedPeer peer({[&](PeerConnection& p) {
        p.WriteControlBlock(Number(content.size()));
        EXPECT_EQ(p.ReadControlBlock(), "0");
        p.Write(content.substr(0, kBlock));
        // Reset only once the first block is in the file: a reset may drop
        // bytes not yet read.
        WaitFor([&] { return TrailerOffset(Path("down.bin"), content.size()) >= 0; }, 500,
                std::chrono::milliseconds(10));
        p.Write(content.substr(kBlock, 50));
        p.Reset();
    }});
    const Outcome outcome = Run(peer, WPath("down.bin"), 0);
    EXPECT_EQ(outcome.result, kThrew);
    EXPECT_EQ(outcome.errorNumber, ECONNRESET);
    EXPECT_EQ(outcome.thrown, Wide(std::strerror(ECONNRESET)));
    EXPECT_EQ(TrailerOffset(Path("down.bin"), content.size()), static_cast<int64_t>(kBlock));
}

TEST_F(FileStream, DownloadAsksForTheOffsetOfAValidTrailerOnly) {
    const size_t size = 2 * kBlock;
    const std::string content = PatternBytes(size, 13);
    std::string damaged = content.substr(0, kBlock) + std::string(kBlock, '\0') +
                          Trailer(size, kBlock);
    damaged[size + 40] ^= 0x20;
    struct Case {
        const char* name;
        std::string local;  // empty: no local file
        size_t offset;
    };
    const Case cases[] = {
        {"no local file", "", 0},
        {"partial", content.substr(0, kBlock) + std::string(kBlock, '\0') + Trailer(size, kBlock),
         kBlock},
        {"damaged trailer", damaged, 0},
        {"ends at the size", std::string(size, 'z'), 0},
        {"trailer offset at the size", std::string(size, 'z') + Trailer(size, size), 0},
        {"trailer of another size", std::string(size, 'z') + Trailer(size + 1, kBlock), kBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTask();
        std::filesystem::remove(Path("down.bin"));
        if (!c.local.empty()) WriteFile(Path("down.bin"), c.local);
        // A trailer records only what was received, so resuming from it
        // must make the file whole; the last case writes data the peer
        // does not repeat.
        const std::string expected =
            c.name == std::string("trailer of another size")
                ? std::string(kBlock, 'z') + content.substr(kBlock)
                : content;
        ScriptedPeer peer({[&](PeerConnection& p) {
            p.WriteControlBlock(Number(size));
            EXPECT_EQ(p.ReadControlBlock(), Number(c.offset));
            p.Write(content.substr(c.offset));
            EXPECT_EQ(p.ReadControlBlock(), Number(c.offset));
            ExpectClientCloses(p);
        }});
        const Outcome outcome = Run(peer, WPath("down.bin"), 0);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_TRUE(ReadFile(Path("down.bin")) == expected) << "content differs";
    }
}

TEST_F(FileStream, RefusedDownloadDeletesOnlyFilesOfThisAttemptOrPartialOnes) {
    const std::string fullError = "ERROR," + std::string(249, 'm');  // 255, no zero byte
    const std::string partial = std::string(100, 'p') + Trailer(100, 50);
    enum class Local { kAbsent, kComplete, kPartial };
    struct Case {
        const char* name;
        std::string block;
        Local local;
        bool kept;
    };
    const Case cases[] = {
        {"refused, created now", "ERROR,no such file", Local::kAbsent, false},
        {"refused, complete file", "ERROR,no such file", Local::kComplete, true},
        {"refused, partial file", "ERROR,no such file", Local::kPartial, false},
        {"negative, created now", "-1", Local::kAbsent, false},
        {"negative, complete file", "-1", Local::kComplete, true},
        {"negative, partial file", "-1", Local::kPartial, false},
        {"255 characters", fullError, Local::kComplete, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path("down.bin"));
        if (c.local == Local::kComplete) WriteFile(Path("down.bin"), "complete");
        if (c.local == Local::kPartial) WriteFile(Path("down.bin"), partial);
        const bool negative = c.block == "-1";
        ScriptedPeer peer({[&](PeerConnection& p) {
            p.WriteControlBlock(c.block);
            if (negative) {
                EXPECT_EQ(p.ReadControlBlock(), VELK::kSkipNegativeSize);
            } else {
                std::string echoed = c.block;
                echoed.resize(255, '\0');
                EXPECT_EQ(p.ReadExact(255), echoed);  // the same 255 bytes back
            }
            ExpectClientCloses(p);
        }});
        const Outcome outcome = Run(peer, WPath("down.bin"), 0);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.errorText,
                  negative ? L"LoadFileEx function detected target file length less zero,must be "
                             L"recvive an invalidate file length."
                           : Wide(c.block.substr(6)));
        EXPECT_EQ(std::filesystem::exists(Path("down.bin")), c.kept);
        if (c.kept) {
            EXPECT_EQ(ReadFile(Path("down.bin")), "complete");
        }
    }
}

TEST_F(FileStream, SizeWithoutDigitsIsAnEmptyFile) {
    ScriptedPeer peer({[](PeerConnection& p) {
        p.WriteControlBlock("abc");
        EXPECT_EQ(p.ReadControlBlock(), "0");
        ExpectClientCloses(p);
    }});
    const Outcome outcome = Run(peer, WPath("down.bin"), 0);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(ReadFile(Path("down.bin")), "");
    EXPECT_EQ(Load(task.progress), 100.0);
}

TEST_F(FileStream, DownloadIntoAFileThatCannotBeOpenedSkipsIt) {
    // A second transfer into the same file: the first holds it exclusively.
    WriteFile(Path("busy.bin"), "busy");
    const int holder = ::open(Path("busy.bin").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    std::filesystem::create_directory(Path("folder"));
    const std::string longPath = dir.path() + "/" + std::string(4100, 'n');
    struct Case {
        std::wstring path;
        int32_t number;
    };
    const Case cases[] = {
        {WPath("no/such/folder/down.bin"), ENOENT},
        {WPath("folder"), EISDIR},
        {WPath("busy.bin"), EWOULDBLOCK},
        {Wide(longPath), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        ScriptedPeer peer({[](PeerConnection& p) {
            p.WriteControlBlock("10");
            EXPECT_EQ(p.ReadControlBlock(), VELK::kSkipProcess);
            ExpectClientCloses(p);
        }});
        const Outcome outcome = Run(peer, c.path, 0);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.errorText, c.path + L" create failed. " + Wide(std::strerror(c.number)));
        EXPECT_EQ(outcome.errorNumber, c.number);
    }
    EXPECT_EQ(ReadFile(Path("busy.bin")), "busy");
    ::close(holder);
}

}  // namespace
