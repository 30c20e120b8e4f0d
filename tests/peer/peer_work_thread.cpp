// Task records, the transfer manager and the data worker against scripted
// servers: the greeting and its steps, the frames of each task kind, the
// folder branches, cancellation by the teardown, and the single-file
// members of the client object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/FreePort.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/TaskPolling.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "peer/RequestText.h"
#include "protocol/DataProtocol.h"
#include "protocol/ResumeTrailer.h"
#include "proxy/ProxySetting.h"
#include "transfer/VELK_DTP.h"

namespace {

using velk_test::Client;
using velk_test::ExpectClientCloses;
using velk_test::Load;
using velk_test::PatternBytes;
using velk_test::PeerConnection;
using velk_test::PickFreePort;
using velk_test::ReadFile;
using velk_test::ScriptedPeer;
using velk_test::WaitFor;
using velk_test::Wide;
using velk_test::WriteFile;
using VELK::CLSS;
using VELK::CVELK_Cmd;
using VELK::CVELK_DTP;

// The cancellation scripts cut their content at multiples of this size, so a doneSize of one
// kBlock tells a test that the worker has stored the first piece and now waits for the second.
constexpr size_t kBlock = VELK::kBlockSize;

std::string Number(size_t n) { return std::to_string(n); }

std::wstring StepReport(int32_t number, const std::wstring& address, int step) {
    return L"work thread catch an within error. \n" + Wide(std::strerror(number)) + L"(server:" +
           address + L",errno:" + std::to_wstring(number) + L")" + L",\nstep:" +
           std::to_wstring(step);
}

// Plays the server's half of the opening. The worker sends its path frames only after an exact
// "OK", so a script must pass through here, or do the same by hand, before it reads any of them.
void Greet(PeerConnection& p) {
    const std::wstring greeting = p.ReadFrame();
    EXPECT_EQ(greeting, VELK::kDataGreeting);
    EXPECT_EQ(greeting.size(), 16u);
    p.WriteFrame(L"OK");
}

// The server's side of one small upload / download after the frames.
void ServeUpload(PeerConnection& p, const std::string& content) {
    EXPECT_EQ(p.ReadControlBlock(), Number(content.size()));
    // The answer to the size tells the client how many bytes the server already holds; "0" asks
    // for the content from its first byte. A peer that answered "2" for a two-byte file would get
    // no content at all.
    p.WriteControlBlock("0");
    // An empty file ends with the answer to its size: no content follows and the client waits for
    // no final block, so writing one here would put the connection out of step.
    if (content.empty()) return;
    EXPECT_EQ(p.ReadExact(content.size()), content);
    p.WriteControlBlock("0");
}
// The mirror of ServeUpload: the server names the size, the client answers with the offset it
// wants to start from, and after the content the client, not the server, sends the closing "0".
void ServeDownload(PeerConnection& p, const std::string& content) {
    p.WriteControlBlock(Number(content.size()));
    EXPECT_EQ(p.ReadControlBlock(), "0");
    if (content.empty()) return;
    p.Write(content);
    EXPECT_EQ(p.ReadControlBlock(), "0");
}

// The record of the task started last, for scripts that look at it while
// the worker runs (published with release order, so that the script sees
// the constructed record).
class RecordSlot {
public:
    void Publish(const CLSS* record) { slot.store(record, std::memory_order_release); }
    // The worker can reach the script before StartTask has returned to the test, so the script has
    // to wait here for the pointer. The acquire load pairs with the release store in Publish,
    // which makes the fields written by the constructor visible to the script's thread.
    const CLSS* Get() {
        WaitFor([&] { return slot.load(std::memory_order_acquire) != nullptr; });
        return slot.load(std::memory_order_acquire);
    }

private:
    std::atomic<const CLSS*> slot{nullptr};
};

// Each test gets a fresh manager, so its task numbers begin at 1. Members are destroyed in reverse
// order, which means the manager goes before the directory its workers write into.
class WorkThread : public ::testing::Test {
protected:
    // A short limit lets a test whose script falls silent fail within seconds instead of sitting
    // out the default.
    void SetUp() override { dtp.SetDataTimeout(ACE_Time_Value(2, 0)); }
    // The proxy setting is global to the process and outlives the fixture, so what one test chose
    // must be replaced before the next one dials.
    void TearDown() override { VELK::ReplaceGlobalProxySetting(L""); }

    // Starts a task against port and waits for its end.
    std::shared_ptr<CLSS> Run(uint16_t port, const std::wstring& local, const std::wstring& remote,
                              int direction, bool isFolder = false) {
        const int number = dtp.StartTask(L"127.0.0.1", port, local, remote, direction, isFolder);
        EXPECT_GT(number, 0);
        // Task numbers are positive, so anything else means there is no worker to join. The blank
        // record lets callers go on dereferencing the result after the failed expectation.
        if (number <= 0) return std::make_shared<CLSS>(L"", 0, L"", L"", 0, false);
        // The worker is already running at this point; scripts that want the record get it through
        // the slot and not from the return value, which comes only after the join.
        slot.Publish(dtp.FindTask(number));
        // Joining first is what lets the callers read the record's plain fields without Load: no
        // other thread writes them any more.
        EXPECT_EQ(dtp.JoinTask(number), 0);
        return dtp.tasks.at(number);
    }
    std::wstring WPath(const std::string& name) const { return Wide(dir.sub(name)); }

    velk_test::TempDir dir;
    CVELK_DTP dtp;
    RecordSlot slot;
};

// ------------------------------------------------------- records, manager

TEST(TaskRecord, ConstructorCopyAndMove) {
    CLSS record(L"10.0.0.1", 4000, L"/tmp/a.bin", L"D:\\a.bin", 1, true);
    EXPECT_EQ(record.address, L"10.0.0.1");
    EXPECT_EQ(record.dataPort, 4000);
    EXPECT_EQ(record.localPath, L"/tmp/a.bin");
    EXPECT_EQ(record.remotePath, L"D:\\a.bin");
    EXPECT_EQ(record.direction, 1);
    EXPECT_TRUE(record.isFolder);
    EXPECT_EQ(record.errorText, L"");
    EXPECT_EQ(record.errorCode, 0);
    EXPECT_EQ(record.progress, 0.0);
    EXPECT_EQ(record.threadId, pthread_t{});
    EXPECT_EQ(record.totalSize, 0);
    EXPECT_EQ(record.doneSize, 0);
    EXPECT_EQ(record.finishedCount, 0);
    EXPECT_EQ(record.localRoot, L"");
    EXPECT_EQ(record.remoteRoot, L"");

    // Every field the constructor left at its default, except threadId, now gets a distinct value,
    // so a copy or move that dropped one of them would fail the comparison below. The total of 1
    // << 40 does not fit into 32 bits and would expose a narrowed size.
    record.errorText = L"e";
    record.errorCode = 5;
    record.progress = 12.5;
    record.totalSize = 1LL << 40;
    record.doneSize = 7;
    record.finishedCount = 3;
    record.localRoot = L"/l";
    record.remoteRoot = L"E:\\r";
    const auto same = [](const CLSS& a, const CLSS& b) {
        return a.address == b.address && a.localPath == b.localPath &&
               a.remotePath == b.remotePath && a.dataPort == b.dataPort &&
               a.direction == b.direction && a.errorText == b.errorText &&
               a.errorCode == b.errorCode && a.progress == b.progress &&
               a.threadId == b.threadId && a.isFolder == b.isFolder &&
               a.totalSize == b.totalSize && a.doneSize == b.doneSize &&
               a.finishedCount == b.finishedCount && a.localRoot == b.localRoot &&
               a.remoteRoot == b.remoteRoot;
    };
    CLSS copy(record);
    EXPECT_TRUE(same(copy, record));
    CLSS assigned(L"", 0, L"", L"", 0, false);
    assigned = record;
    EXPECT_TRUE(same(assigned, record));

    CLSS moved(std::move(copy));
    EXPECT_TRUE(same(moved, record));
    // The source of a move must be left with empty strings. The standard promises only a valid but
    // unspecified state for a moved-from string, so this is a demand on the record's own move
    // operations.
    EXPECT_EQ(copy.address, L"");
    EXPECT_EQ(copy.errorText, L"");
    EXPECT_EQ(copy.remoteRoot, L"");
    // The target starts with non-empty strings, so the assignment has to replace old content and
    // not merely fill blank fields.
    CLSS moveAssigned(L"x", 1, L"y", L"z", 0, false);
    moveAssigned = std::move(moved);
    EXPECT_TRUE(same(moveAssigned, record));
    EXPECT_EQ(moved.localPath, L"");
    EXPECT_EQ(moved.localRoot, L"");
}

TEST_F(WorkThread, TaskNumbersRecordsAndJoins) {
    EXPECT_EQ(dtp.FindTask(0), nullptr);
    EXPECT_EQ(dtp.FindTask(-1), nullptr);
    EXPECT_EQ(dtp.JoinTask(1), -1);
    // Nothing listens on this port, so both workers end quickly with a refused connection. The
    // test is about numbers, records and joins, not about the transfer.
    const uint16_t closed = PickFreePort();
    const int first = dtp.StartTask(L"127.0.0.1", closed, L"/x", L"D:\\x", 1, false);
    const int second = dtp.StartTask(L"127.0.0.1", closed, L"/y", L"D:\\y", 0, false);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    const CLSS* record = dtp.FindTask(first);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->threadId, pthread_t{});  // joinable at once
    EXPECT_EQ(dtp.JoinTask(first), 0);
    EXPECT_EQ(dtp.JoinTask(first), 0);  // a second join does not touch the thread
    EXPECT_EQ(dtp.JoinTask(second), 0);
    EXPECT_EQ(dtp.FindTask(first), record);  // still there after the end
    EXPECT_EQ(dtp.FindTask(3), nullptr);

    // A copied manager takes over the data time-out but none of the tasks: its map is empty and
    // its counter is back at zero, while the original keeps its records and workers.
    CVELK_DTP copy(dtp);
    EXPECT_TRUE(copy.tasks.empty());
    EXPECT_EQ(copy.taskCounter.load(), 0);
    EXPECT_EQ(copy.Control().dataTimeout, ACE_Time_Value(2, 0));
    EXPECT_EQ(copy.Control().threadGroup, -1);  // its own group
}

TEST_F(WorkThread, WorkersThatEndedUnjoinedAreReapedAtTheNextStart) {
    const uint16_t closed = PickFreePort();
    for (int i = 0; i < 3; ++i) dtp.StartTask(L"127.0.0.1", closed, L"/x", L"D:\\x", 1, false);
    // All three workers must have ended before the fourth start, because a start reaps only those
    // that have. How many the second and third start already found finished depends on the
    // scheduler, hence only a lower bound for the count that follows.
    EXPECT_TRUE(WaitFor([&] {
        return dtp.WorkerEnded(1) && dtp.WorkerEnded(2) && dtp.WorkerEnded(3);
    }));
    // Each start reaps what had ended before it; the last one is left.
    EXPECT_GE(dtp.UnjoinedWorkers(), 1u);
    // By now the first three have ended, so this start reaps whatever is left of them and exactly
    // one unjoined worker remains, the new one.
    const int fourth = dtp.StartTask(L"127.0.0.1", closed, L"/x", L"D:\\x", 1, false);
    EXPECT_EQ(dtp.UnjoinedWorkers(), 1u);
    EXPECT_EQ(dtp.JoinTask(fourth), 0);
    EXPECT_EQ(dtp.UnjoinedWorkers(), 0u);
}

// ------------------------------------------------------------------ worker

TEST_F(WorkThread, SingleFileTasksSendPathAndDirectionFrames) {
    struct Case {
        int direction;
        size_t size;
    };
    // Both directions run with three bytes and with none, since an empty file takes the shorter
    // exchange without content and final block.
    const Case cases[] = {{1, 3}, {0, 3}, {1, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " size " << c.size);
        const std::string content = PatternBytes(c.size, 2);
        // The rounds share one file name. A file left by the round before would count as local
        // content, so a download has to start without it.
        std::filesystem::remove(dir.sub("f.bin"));
        if (c.direction == 1) WriteFile(dir.sub("f.bin"), content);
        ScriptedPeer peer({[&](PeerConnection& p) {
            Greet(p);
            EXPECT_EQ(p.ReadFrame(), L"D:\\dir\\f.bin");
            // The frame carries the opposite digit of the record's direction: an upload has
            // direction 1 and sends "0", a download has direction 0 and sends "1".
            EXPECT_EQ(p.ReadFrame(), c.direction == 1 ? L"0" : L"1");
            if (c.direction == 1) {
                ServeUpload(p, content);
            } else {
                ServeDownload(p, content);
            }
            ExpectClientCloses(p);
        }});
        const auto record = Run(peer.port(), WPath("f.bin"), L"D:\\dir\\f.bin", c.direction);
        peer.Wait();
        EXPECT_EQ(record->errorCode, 0);
        EXPECT_EQ(record->errorText, L"");
        // The progress must reach 100 for the empty files too, where the total is zero and no byte
        // is ever counted.
        EXPECT_EQ(record->progress, 100.0);
        EXPECT_EQ(record->totalSize, static_cast<int64_t>(c.size));
        // For a download the exact match also proves that no resume trailer is left behind the
        // content once the file is complete.
        EXPECT_EQ(ReadFile(dir.sub("f.bin")), content);
    }
}

// The bytes of a single upload follow its announcement, before any answer,
// only where the grant offered that and the file fits the offer; a peer
// that offers nothing is asked for the offset first and gets what follows
// it, today's bytes.
TEST_F(WorkThread, ASingleUploadSendsItsBytesAheadOnlyWhereTheGrantOffered) {
    struct Case {
        int64_t offer;
        size_t size;
        bool eager;
    };
    const Case cases[] = {{0, 3, false}, {1 << 20, 3, true}, {2, 3, false}, {1 << 20, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offer " << c.offer << " size " << c.size);
        const std::string content = PatternBytes(c.size, 5);
        WriteFile(dir.sub("f.bin"), content);
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
            EXPECT_EQ(p.ReadFrame(), L"D:\\f.bin");
            EXPECT_EQ(p.ReadFrame(), c.eager ? L"4" : L"0");
            EXPECT_EQ(p.ReadControlBlock(), Number(c.size));
            if (c.eager) {
                EXPECT_EQ(p.ReadExact(c.size), content);
                p.WriteFrame(L"OK");
                p.WriteControlBlock("0");
                p.WriteControlBlock(Number(c.size));
            } else {
                p.WriteFrame(L"OK");
                // A resume shows that the bytes waited for the offset.
                const size_t offset = c.size > 0 ? 1 : 0;
                p.WriteControlBlock(Number(offset));
                if (c.size > 0) {
                    EXPECT_EQ(p.ReadExact(c.size - offset), content.substr(offset));
                    p.WriteControlBlock(Number(c.size));
                }
            }
            ExpectClientCloses(p);
        }});
        const int number = dtp.StartTask(L"127.0.0.1", peer.port(), WPath("f.bin"), L"D:\\f.bin", 1,
                                         false, nullptr, c.offer);
        ASSERT_GT(number, 0);
        ASSERT_EQ(dtp.JoinTask(number), 0);
        peer.Wait();
        const CLSS& record = *dtp.FindTask(number);
        EXPECT_EQ(record.errorCode, 0) << std::string(record.errorText.begin(), record.errorText.end());
        EXPECT_EQ(record.progress, 100.0);
        EXPECT_EQ(record.doneSize, static_cast<int64_t>(c.size));
    }
}

TEST_F(WorkThread, AnythingButOkEndsAtStep5) {
    for (const wchar_t* answer : {L"ok", L"NO", L"", L"OK "}) {
        SCOPED_TRACE(testing::Message() << answer);
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
            // A single file's request comes in the greeting's write.
            EXPECT_EQ(p.ReadFrame(), L"D:\\f.bin");
            EXPECT_EQ(p.ReadFrame(), L"1");
            p.WriteFrame(answer);
            ExpectClientCloses(p);
        }});
        const auto record = Run(peer.port(), WPath("f.bin"), L"D:\\f.bin", 0);
        peer.Wait();
        EXPECT_EQ(record->errorCode, 1);
        EXPECT_EQ(record->errorText,
                  StepReport(1, L"127.0.0.1:" + std::to_wstring(peer.port()), 5));
    }
}

TEST_F(WorkThread, StepReportsNameWhereTheConversationBroke) {
    // Together with the test before, these cases fix three step numbers: 2 for the connection, 4
    // for reading the answer to the greeting and 5 for comparing it.
    const uint16_t closed = PickFreePort();
    const auto refused = Run(closed, WPath("f.bin"), L"D:\\f.bin", 0);
    EXPECT_EQ(refused->errorCode, ECONNREFUSED);
    EXPECT_EQ(refused->errorText,
              StepReport(ECONNREFUSED, L"127.0.0.1:" + std::to_wstring(closed), 2));

    ScriptedPeer silent({[](PeerConnection& p) {
        p.ReadFrame();
        p.Close();
    }});
    const auto closedEarly = Run(silent.port(), WPath("f.bin"), L"D:\\f.bin", 0);
    silent.Wait();
    // The number seen after an early close is left open, so only the end of the report, which
    // carries the step, is compared.
    EXPECT_NE(closedEarly->errorCode, 0);
    EXPECT_TRUE(closedEarly->errorText.ends_with(L",\nstep:4")) << closedEarly->errorText.size();
}

TEST_F(WorkThread, FailuresOfTheFileEndTheTaskWithTheirText) {
    // The data time-out is the task's own (30 s unless set).
    dtp.SetDataTimeout(ACE_Time_Value(1, 0));
    // The script takes both frames and then sends no size block, so the worker's one-second limit
    // is what ends the task.
    ScriptedPeer silent({[](PeerConnection& p) {
        Greet(p);
        p.ReadFrame();
        p.ReadFrame();
        EXPECT_TRUE(p.WaitForClose(10000));
    }});
    const auto timedOut = Run(silent.port(), WPath("f.bin"), L"D:\\f.bin", 0);
    silent.Wait();
    EXPECT_EQ(timedOut->errorCode, ETIME);
    // Once the path and direction frames are out, a failure belongs to the file: the record gets
    // the bare system text, without the server address and step of a step report.
    EXPECT_EQ(timedOut->errorText, Wide(std::strerror(ETIME)));

    ScriptedPeer refusing({[](PeerConnection& p) {
        Greet(p);
        p.ReadFrame();
        p.ReadFrame();
        p.WriteControlBlock("ERROR,no such file");
        // The client still sends one control block after a refusal. The script has to take it
        // before it can expect the close.
        p.ReadControlBlock();
        ExpectClientCloses(p);
    }});
    const auto refused = Run(refusing.port(), WPath("g.bin"), L"D:\\g.bin", 0);
    refusing.Wait();
    // A refusal by the server is not a system error, so the code is -1 and the text is what
    // follows "ERROR," in the block. No local file may remain for it.
    EXPECT_EQ(refused->errorCode, -1);
    EXPECT_EQ(refused->errorText, L"no such file");
    EXPECT_FALSE(std::filesystem::exists(dir.sub("g.bin")));
}

TEST_F(WorkThread, ProxySettingChoosesTheConnection) {
    // Mode 0 dials the task's address; mode 1 dials the proxy and asks it
    // for the task's address and data port.
    ScriptedPeer direct({[](PeerConnection& p) {
        Greet(p);
        p.ReadFrame();
        EXPECT_EQ(p.ReadFrame(), L"1");
        ServeDownload(p, "direct");
        ExpectClientCloses(p);
    }});
    // The first field is the mode, followed by the proxy's address and port. Both are filled in
    // although the mode is 0, so a worker that disregarded the mode would dial port 1 instead of
    // the scripted server.
    VELK::ReplaceGlobalProxySetting(L"0||~~||127.0.0.1||~~||1||~~||||~~||");
    const auto viaNothing = Run(direct.port(), WPath("direct.bin"), L"D:\\d.bin", 0);
    direct.Wait();
    EXPECT_EQ(viaNothing->errorCode, 0);
    EXPECT_EQ(ReadFile(dir.sub("direct.bin")), "direct");

    const uint16_t dataPort = 4321;  // never dialled: the proxy plays the server
    ScriptedPeer proxy({[&](PeerConnection& p) {
        // The request names the task's own address and data port, not the proxy's. After the blank
        // line that ends the reply, the same connection carries the usual conversation, so the
        // rest of the script is that of a plain download.
        EXPECT_EQ(p.ReadUntil("\r\n\r\n"),
                  "CONNECT 127.0.0.1:4321 HTTP/1.1\r\nUser-Agent: ZIVizavu/0.1\r\n\r\n");
        p.Write("HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n");
        Greet(p);
        EXPECT_EQ(p.ReadFrame(), L"D:\\p.bin");
        EXPECT_EQ(p.ReadFrame(), L"1");
        ServeDownload(p, "through the proxy");
        ExpectClientCloses(p);
    }});
    VELK::ReplaceGlobalProxySetting(L"1||~~||127.0.0.1||~~||" + std::to_wstring(proxy.port()) +
                                    L"||~~||||~~||");
    const auto viaProxy = Run(dataPort, WPath("proxied.bin"), L"D:\\p.bin", 0);
    proxy.Wait();
    EXPECT_EQ(viaProxy->errorCode, 0) << std::string(viaProxy->errorText.begin(),
                                                     viaProxy->errorText.end());
    EXPECT_EQ(ReadFile(dir.sub("proxied.bin")), "through the proxy");
}

// ---------------------------------------------------------- folder tasks

std::wstring FileList(const std::wstring& root, const std::wstring& totalSize,
                      const std::vector<std::pair<std::wstring, bool>>& files) {
    // Builds the document that a folder upload takes in place of a local path. Every entry has the
    // same name "n", so the remote names the scripts expect can come only from the path attribute.
    // Paths are inserted unescaped and must therefore hold no markup characters.
    std::wstring text = L"<File total_size=\"" + totalSize + L"\" LocalFolder=\"" + root + L"\">";
    for (const auto& [path, finished] : files) {
        text += L"<File name=\"n\" path=\"" + path + L"\" IsFinished=\"" +
                (finished ? L"1" : L"0") + L"\"/>";
    }
    return text + L"</File>";
}

TEST_F(WorkThread, FolderUploadSendsTheEntriesNotFinished) {
    // The files hold 4, 4, 2 and 3 bytes, which gives the document's total of 13. The first two
    // are marked as finished, so only c.txt and sub/d.txt may reach the server.
    const std::string root = dir.sub("top");
    WriteFile(root + "/a.txt", "aaaa");
    WriteFile(root + "/b.txt", "bbbb");
    WriteFile(root + "/c.txt", "cc");
    WriteFile(root + "/sub/d.txt", "ddd");
    const std::wstring wroot = Wide(root);
    const std::wstring list = FileList(wroot, L"13",
                                       {{wroot + L"/a.txt", true},
                                        {wroot + L"/b.txt", true},
                                        {wroot + L"/c.txt", false},
                                        {wroot + L"/sub/d.txt", false}});
    for (const bool refuseThird : {false, true}) {
        SCOPED_TRACE(refuseThird ? "third refused" : "all sent");
        ScriptedPeer peer({[&](PeerConnection& p) {
            Greet(p);
            const CLSS* record = slot.Get();
            // The remote path is the remote folder, the last component of the local root and the
            // path below that root, joined with backslashes: E:\in, top and c.txt.
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\c.txt");
            EXPECT_EQ(p.ReadFrame(), L"0");
            // The two finished entries are counted without any frame being sent for them, so the
            // count is already 2 when the first real file arrives.
            EXPECT_EQ(Load(record->finishedCount), 2);
            EXPECT_EQ(p.ReadControlBlock(), "2");
            if (refuseThird) {
                p.WriteControlBlock("ERROR,busy");
            } else {
                p.WriteControlBlock("0");
                EXPECT_EQ(p.ReadExact(2), "cc");
            }
            // The next file follows on the same connection: after a refusal
            // (which still counts), or, after data, at once, before the
            // final block of the file before.
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\sub\\d.txt");
            EXPECT_EQ(p.ReadFrame(), L"0");
            EXPECT_EQ(p.ReadControlBlock(), "3");
            // Here the two rounds differ: a refused c.txt was counted when its refusal was read,
            // giving 3, while a sent c.txt still lacks its final block and leaves the count at 2.
            EXPECT_EQ(Load(record->finishedCount), refuseThird ? 3 : 2);
            // This is c.txt's final block, held back until d.txt was announced. The next block
            // answers d.txt's size, so the order of the two must stay.
            if (!refuseThird) p.WriteControlBlock("0");
            p.WriteControlBlock("0");
            EXPECT_EQ(p.ReadExact(3), "ddd");
            p.WriteControlBlock("0");
            ExpectClientCloses(p);
        }});
        // Without this the second round's script would find the first round's record in the slot
        // and check the wrong task.
        slot.Publish(nullptr);
        const auto record = Run(peer.port(), list, L"E:\\in", 1, true);
        peer.Wait();
        // A folder task that got through its list ends with code 1, whether or not files failed.
        // The failures show in the text, one line for each file.
        EXPECT_EQ(record->errorCode, 1);
        EXPECT_EQ(record->errorText, refuseThird ? L"busy\n" : L"");
        EXPECT_EQ(record->finishedCount, 4);
        EXPECT_EQ(record->totalSize, 13);
        EXPECT_EQ(record->localRoot, wroot);
        // The field held the document at the start; the worker replaces it with the path of the
        // file in hand, so the last file remains there.
        EXPECT_EQ(record->localPath, wroot + L"/sub/d.txt");
        // Only bytes sent by this task count: 2 + 3 = 5, or 3 when c.txt was refused. The 8 bytes
        // of the entries finished earlier are not added, although the total includes them.
        EXPECT_EQ(record->doneSize, refuseThird ? 3 : 5);
    }
}

// The file after the announced one is opened while the server answers, and
// its announcement leaves in one write with the last piece of the file
// before it. A file that is refused or empty has no piece: the one after
// it is announced on its own. The peer reads the same bytes in the same
// order either way.
TEST_F(WorkThread, FolderUploadAnnouncesTheFileAfterWithTheLastPiece) {
    const std::string root = dir.sub("top");
    WriteFile(root + "/a.txt", "aa");
    WriteFile(root + "/c.txt", "ccc");
    WriteFile(root + "/d.txt", "d");
    const std::wstring wroot = Wide(root);
    const struct {
        const char* name;
        std::string b;
        bool refuseB;
        std::wstring errorText;
        int64_t done;
    } cases[] = {
        {"every file sent", "bb", false, L"", 8},
        {"the second refused", "bb", true, L"busy\n", 6},
        {"the second empty", "", false, L"", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(root + "/b.txt", c.b);
        const std::wstring list = FileList(wroot, std::to_wstring(6 + c.b.size()),
                                           {{wroot + L"/a.txt", false},
                                            {wroot + L"/b.txt", false},
                                            {wroot + L"/c.txt", false},
                                            {wroot + L"/d.txt", false}});
        ScriptedPeer peer({[&](PeerConnection& p) {
            Greet(p);
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\a.txt");
            EXPECT_EQ(p.ReadFrame(), L"0");
            EXPECT_EQ(p.ReadControlBlock(), "2");
            p.WriteControlBlock("0");
            EXPECT_EQ(p.ReadExact(2), "aa");
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\b.txt");
            EXPECT_EQ(p.ReadFrame(), L"0");
            EXPECT_EQ(p.ReadControlBlock(), Number(c.b.size()));
            p.WriteControlBlock("0");  // a's final block
            p.WriteControlBlock(c.refuseB ? "ERROR,busy" : "0");
            const bool bSent = !c.refuseB && !c.b.empty();
            if (bSent) {
                EXPECT_EQ(p.ReadExact(c.b.size()), c.b);
            }
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\c.txt");
            EXPECT_EQ(p.ReadFrame(), L"0");
            EXPECT_EQ(p.ReadControlBlock(), "3");
            if (bSent) p.WriteControlBlock("0");  // b's final block
            p.WriteControlBlock("0");
            EXPECT_EQ(p.ReadExact(3), "ccc");
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\d.txt");
            EXPECT_EQ(p.ReadFrame(), L"0");
            EXPECT_EQ(p.ReadControlBlock(), "1");
            p.WriteControlBlock("0");  // c's final block
            p.WriteControlBlock("0");
            EXPECT_EQ(p.ReadExact(1), "d");
            p.WriteControlBlock("0");
            ExpectClientCloses(p);
        }});
        const auto record = Run(peer.port(), list, L"E:\\in", 1, true);
        peer.Wait();
        EXPECT_EQ(record->errorCode, 1);
        EXPECT_EQ(record->errorText, c.errorText);
        EXPECT_EQ(record->finishedCount, 4);
        EXPECT_EQ(record->doneSize, c.done);
    }
}

// The next file is opened while the one before awaits its final block; one
// that cannot be read is given up there, in step.
TEST_F(WorkThread, FolderUploadGivesUpAnUnreadableFileAnnouncedAhead) {
    const std::string root = dir.sub("top");
    // b.txt is listed below but not created, so opening it fails with ENOENT after its frames have
    // been announced.
    WriteFile(root + "/a.txt", "aa");
    WriteFile(root + "/c.txt", "c");
    const std::wstring wroot = Wide(root);
    const std::wstring list = FileList(
        wroot, L"3", {{wroot + L"/a.txt", false}, {wroot + L"/b.txt", false}, {wroot + L"/c.txt", false}});
    ScriptedPeer peer({[&](PeerConnection& p) {
        Greet(p);
        EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\a.txt");
        EXPECT_EQ(p.ReadFrame(), L"0");
        EXPECT_EQ(p.ReadControlBlock(), "2");
        p.WriteControlBlock("0");
        EXPECT_EQ(p.ReadExact(2), "aa");
        EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\b.txt");
        EXPECT_EQ(p.ReadFrame(), L"0");
        // The error text takes the place of the size block. The server thus still receives one
        // block for the file, and both sides agree on where the next file's frames begin.
        EXPECT_EQ(p.ReadControlBlock(), "ERROR,skip this process");
        p.WriteControlBlock("0");  // a's final block
        p.WriteControlBlock("0");  // the one block b's skip waits for
        EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\c.txt");
        EXPECT_EQ(p.ReadFrame(), L"0");
        ServeUpload(p, "c");
        ExpectClientCloses(p);
    }});
    const auto record = Run(peer.port(), list, L"E:\\in", 1, true);
    peer.Wait();
    EXPECT_EQ(record->errorCode, 1);
    EXPECT_EQ(record->errorText,
              wroot + L"/b.txt connect failed. " + Wide(std::strerror(ENOENT)) + L"\n");
    // The file given up counts as finished like the others, while doneSize holds only the 2 + 1
    // bytes that were really sent.
    EXPECT_EQ(record->finishedCount, 3);
    EXPECT_EQ(record->doneSize, 3);
}

// A file's path and direction frames leave in one write with its size
// block. When the peer has cut the connection before that write, the step
// report names the path frame's step; a file whose bytes were all out and
// that the peer confirmed whole is finished, so that a repeat skips it.
// Whether the cut lands before the write or just after it is the
// scheduler's choice: rounds go on until it has landed before.
TEST_F(WorkThread, FolderUploadCutAtTheJoinedWriteReportsThePathFramesStep) {
    const std::string root = dir.sub("top");
    WriteFile(root + "/a.txt", "aa");
    WriteFile(root + "/b.txt", "b");
    const std::wstring wroot = Wide(root);
    const std::wstring list =
        FileList(wroot, L"3", {{wroot + L"/a.txt", false}, {wroot + L"/b.txt", false}});
    // A control block is 255 bytes, the text first and zeros after it. Building it by hand allows
    // two blocks to be sent in one write.
    const auto block = [](const std::string& text) {
        std::string bytes(255, '\0');
        bytes.replace(0, text.size(), text);
        return bytes;
    };
    struct Case {
        const char* name;
        // Plays the peer up to the cut.
        std::function<void(PeerConnection&)> upToCut;
        int32_t finished;
    };
    const Case cases[] = {
        {"first file's frames", [](PeerConnection& p) {
             EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
             p.WriteFrame(L"OK");
         }, 0},
        // a is held whole already: the client sends no byte of it and
        // announces b at once, before a's final block is read.
        {"next file's frames", [&](PeerConnection& p) {
             Greet(p);
             EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\a.txt");
             EXPECT_EQ(p.ReadFrame(), L"0");
             EXPECT_EQ(p.ReadControlBlock(), "2");
             // "2" says that the peer holds both bytes of a.txt, and "0" is that file's final
             // block. With both sent before the cut, a.txt is confirmed whole and the finished
             // count must be 1, even though b.txt's frames fail.
             p.Write(block("2") + block("0"));
         }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool cutBeforeTheWrite = false;
        // Each round is a complete new task against a new peer. The loop ends at the first round
        // whose cut came before the write, and 50 rounds without one fail the test.
        for (int round = 0; round < 50 && !cutBeforeTheWrite; ++round) {
            ScriptedPeer peer({[&](PeerConnection& p) {
                c.upToCut(p);
                p.Reset();
            }});
            const auto record = Run(peer.port(), list, L"E:\\in", 1, true);
            peer.Wait();
            const int32_t number = record->errorCode;
            // Which of the two numbers appears depends on the call that first meets the reset, so
            // both are accepted and the report is built from the one recorded.
            EXPECT_TRUE(number == ECONNRESET || number == EPIPE) << number;
            EXPECT_EQ(record->finishedCount, c.finished);
            const std::wstring report =
                StepReport(number, L"127.0.0.1:" + std::to_wstring(peer.port()), 8);
            cutBeforeTheWrite = record->errorText == report;
            // Cut just after the write: the reply that follows it is lost.
            if (!cutBeforeTheWrite) {
                // In a round that missed the moment, the frames went out and the following read
                // failed. That is a failure of the file, so the bare system text is expected.
                EXPECT_EQ(record->errorText, Wide(std::strerror(number)));
            }
        }
        EXPECT_TRUE(cutBeforeTheWrite);
    }
}

TEST_F(WorkThread, FolderTasksWithNothingToSendSendOnlyTheGreeting) {
    const std::wstring wroot = WPath("top");
    struct Case {
        const char* name;
        int direction;
        std::wstring local, remote;
        double progress;
    };
    // The progress tells the cases apart. With a total of zero there is nothing to do and it is
    // set to 100; with four bytes that were all finished before, no byte moves in this task and it
    // stays at 0.
    const Case cases[] = {
        {"upload, no entries", 1, FileList(wroot, L"0", {}), L"E:\\in", 100.0},
        {"upload, all finished", 1, FileList(wroot, L"4", {{wroot + L"/a", true}}), L"E:\\in",
         0.0},
        {"download, no files", 0, wroot,
         L"<Folder type=\"0\" path=\"E:\\r\" total_size=\"0\" port=\"1\">"
         L"<Folder type=\"0\" path=\"E:\\r\\s\"/></Folder>",
         100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({[](PeerConnection& p) {
            Greet(p);
            ExpectClientCloses(p);
        }});
        const auto record = Run(peer.port(), c.local, c.remote, c.direction, true);
        peer.Wait();
        EXPECT_EQ(record->errorCode, 1);
        EXPECT_EQ(record->errorText, L"");
        EXPECT_EQ(record->progress, c.progress);
    }
}

TEST_F(WorkThread, FolderDownloadMapsFilesUnderTheLocalRoot) {
    const std::wstring local = WPath("local");
    std::filesystem::create_directories(dir.sub("local/r/s"));
    // For a download the document stands in the remote path argument. The last component of its
    // root, r, becomes a folder under the local one, so E:\r\s\b.txt is stored as local/r/s/b.txt.
    const std::wstring document =
        L"<Folder type=\"0\" path=\"E:\\r\" total_size=\"9\" port=\"1\">"
        L"<File type=\"1\" path=\"E:\\r\\a.txt\" name=\"a.txt\" IsFinished=\"1\"/>"
        L"<Folder type=\"0\" path=\"E:\\r\\s\" name=\"s\">"
        L"<File type=\"1\" path=\"E:\\r\\s\\b.txt\" name=\"b.txt\" IsFinished=\"0\"/>"
        L"<File type=\"1\" path=\"E:\\r\\s\\c.txt\" name=\"c.txt\" IsFinished=\"0\"/>"
        L"</Folder></Folder>";
    ScriptedPeer peer({[&](PeerConnection& p) {
        Greet(p);
        const CLSS* record = slot.Get();
        EXPECT_EQ(p.ReadFrame(), L"E:\\r\\s\\b.txt");
        EXPECT_EQ(p.ReadFrame(), L"1");
        // a.txt is marked as finished, so it is counted before the first frames go out, just as in
        // an upload.
        EXPECT_EQ(Load(record->finishedCount), 1);
        ServeDownload(p, "bbb");
        EXPECT_EQ(p.ReadFrame(), L"E:\\r\\s\\c.txt");
        EXPECT_EQ(p.ReadFrame(), L"1");
        p.WriteControlBlock("ERROR,gone");
        // Takes the one block the client sends after a refusal, whatever its text, so that the
        // close can be seen next.
        p.ReadExact(255);
        ExpectClientCloses(p);
    }});
    const auto record = Run(peer.port(), local, document, 0, true);
    peer.Wait();
    EXPECT_EQ(record->errorCode, 1);
    EXPECT_EQ(record->errorText, L"gone\n");
    // The count covers a.txt, which was finished before, b.txt, which was received, and c.txt,
    // which was refused.
    EXPECT_EQ(record->finishedCount, 3);
    // The total comes from the document's attribute and not from what was received: only three
    // bytes arrive in this task.
    EXPECT_EQ(record->totalSize, 9);
    EXPECT_EQ(record->localRoot, local);
    EXPECT_EQ(record->remoteRoot, L"E:\\r");
    EXPECT_EQ(record->remotePath, L"E:\\r");
    EXPECT_EQ(ReadFile(dir.sub("local/r/s/b.txt")), "bbb");
    EXPECT_FALSE(std::filesystem::exists(dir.sub("local/r/s/c.txt")));
}

// A greeting that offers a window of 2 (or something this library does not
// know, which it reads as no offer): the upload then announces two files
// before any answer, sends one more announcement (or the empty frame that
// ends them) after each file, and reads the final blocks later.
TEST_F(WorkThread, FolderUploadKeepsTheOfferedWindowOfAnnouncementsAhead) {
    const std::string root = dir.sub("top");
    WriteFile(root + "/a.txt", "aa");
    WriteFile(root + "/b.txt", "b");
    WriteFile(root + "/c.txt", "ccc");
    const std::wstring wroot = Wide(root);
    const std::wstring list =
        FileList(wroot, L"6", {{wroot + L"/a.txt", false}, {wroot + L"/b.txt", false},
                               {wroot + L"/c.txt", false}});
    const std::wstring plainTail = std::wstring(L"OK") + L'\0' + L"VELK-WINDOW x";
    for (const std::wstring& greeting : {VELK::GreetingWithWindow(2), plainTail}) {
        const bool windowed = greeting != plainTail;
        SCOPED_TRACE(windowed ? "window offered" : "unknown offer");
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
            p.WriteFrame(greeting);
            if (!windowed) {
                // Exactly the plain conversation.
                EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\a.txt");
                EXPECT_EQ(p.ReadFrame(), L"0");
                ServeUpload(p, "aa");
                EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\b.txt");
                EXPECT_EQ(p.ReadFrame(), L"0");
                p.WriteControlBlock("ERROR,busy");  // answered before its size is read
                EXPECT_EQ(p.ReadControlBlock(), "1");
                EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\c.txt");
                EXPECT_EQ(p.ReadFrame(), L"0");
                ServeUpload(p, "ccc");
                ExpectClientCloses(p);
                return;
            }
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\a.txt");
            EXPECT_EQ(p.ReadFrame(), L"2");
            EXPECT_EQ(p.ReadControlBlock(), "2");
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\b.txt");
            EXPECT_EQ(p.ReadFrame(), L"2");
            EXPECT_EQ(p.ReadControlBlock(), "1");
            p.WriteControlBlock("0");
            p.WriteControlBlock("ERROR,busy");
            EXPECT_EQ(p.ReadExact(2), "aa");
            EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\c.txt");
            EXPECT_EQ(p.ReadFrame(), L"2");
            EXPECT_EQ(p.ReadControlBlock(), "3");
            // The refused file's place: no more files, the end of the window.
            EXPECT_EQ(p.ReadFrame(), L"");
            p.WriteControlBlock("2");
            p.WriteControlBlock("0");
            EXPECT_EQ(p.ReadExact(3), "ccc");
            p.WriteControlBlock("3");
            ExpectClientCloses(p);
        }});
        const auto record = Run(peer.port(), list, L"E:\\in", 1, true);
        peer.Wait();
        EXPECT_EQ(record->errorCode, 1);
        EXPECT_EQ(record->errorText, L"busy\n");
        EXPECT_EQ(record->finishedCount, 3);
        EXPECT_EQ(record->doneSize, 5);
        EXPECT_EQ(record->progress, 100.0);
    }
}

// Inside a window, files that cannot be read are announced with the skip
// block in their turn, among the first announcements and among the later
// ones (which leave with the small last piece of the file before): the
// conversation stays in step and the other files arrive whole.
TEST_F(WorkThread, AWindowedUploadSkipsUnreadableFilesInTheirTurn) {
    const std::string root = dir.sub("top");
    WriteFile(root + "/a.txt", "aa");
    WriteFile(root + "/c.txt", "ccc");
    WriteFile(root + "/e.txt", "e");
    const std::wstring wroot = Wide(root);
    std::vector<std::pair<std::wstring, bool>> files;
    for (const wchar_t* name : {L"a", L"b", L"c", L"d", L"e"}) files.push_back({wroot + L"/" + name + L".txt", false});
    const std::string skip = "ERROR,skip this process";
    ScriptedPeer peer({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
        p.WriteFrame(VELK::GreetingWithWindow(2));
        const auto announcement = [&](const wchar_t* name, const std::string& block) {
            EXPECT_EQ(p.ReadFrame(), std::wstring(L"E:\\in\\top\\") + name + L".txt");
            EXPECT_EQ(p.ReadFrame(), L"2");
            EXPECT_EQ(p.ReadControlBlock(), block);
        };
        announcement(L"a", "2");
        announcement(L"b", skip);
        p.WriteControlBlock("0");
        p.WriteControlBlock(skip);
        EXPECT_EQ(p.ReadExact(2), "aa");
        announcement(L"c", "3");
        p.WriteControlBlock("2");
        p.WriteControlBlock("0");
        announcement(L"d", skip);
        p.WriteControlBlock(skip);
        EXPECT_EQ(p.ReadExact(3), "ccc");
        announcement(L"e", "1");
        p.WriteControlBlock("3");
        p.WriteControlBlock("0");
        EXPECT_EQ(p.ReadFrame(), L"");
        EXPECT_EQ(p.ReadExact(1), "e");
        p.WriteControlBlock("1");
        ExpectClientCloses(p);
    }});
    const auto record = Run(peer.port(), FileList(wroot, L"6", files), L"E:\\in", 1, true);
    peer.Wait();
    const std::wstring missing = L".txt connect failed. " + Wide(std::strerror(ENOENT)) + L"\n";
    EXPECT_EQ(record->errorCode, 1);
    EXPECT_EQ(record->errorText, wroot + L"/b" + missing + wroot + L"/d" + missing);
    EXPECT_EQ(record->finishedCount, 5);
    EXPECT_EQ(record->doneSize, 6);
}

// An offset beyond the file inside a window: the server would take what
// follows for that file's bytes, so the connection ends instead.
TEST_F(WorkThread, AnUnusableOffsetInsideAWindowEndsTheConnection) {
    const std::string root = dir.sub("top");
    WriteFile(root + "/a.txt", "aa");
    WriteFile(root + "/b.txt", "b");
    const std::wstring wroot = Wide(root);
    ScriptedPeer peer({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
        p.WriteFrame(VELK::GreetingWithWindow(4));
        for (const wchar_t* name : {L"E:\\in\\top\\a.txt", L"E:\\in\\top\\b.txt"}) {
            EXPECT_EQ(p.ReadFrame(), name);
            EXPECT_EQ(p.ReadFrame(), L"2");
            p.ReadControlBlock();
        }
        EXPECT_EQ(p.ReadFrame(), L"");
        p.WriteControlBlock("99");
        ExpectClientCloses(p);
    }});
    const auto record = Run(peer.port(),
                            FileList(wroot, L"3", {{wroot + L"/a.txt", false}, {wroot + L"/b.txt", false}}),
                            L"E:\\in", 1, true);
    peer.Wait();
    EXPECT_EQ(record->errorCode, EPROTO);
    EXPECT_NE(record->errorText.find(L"resume offset 99"), std::wstring::npos)
        << std::string(record->errorText.begin(), record->errorText.end());
    EXPECT_EQ(record->finishedCount, 0);
}

// Inside a window a file is announced from its status and opened only when
// its bytes are due. One that is gone or replaced by then cannot give the
// bytes its announcement promised: the connection ends before any of them,
// and the file before it still counts.
TEST_F(WorkThread, AFileGoneOrReplacedAfterItsAnnouncementEndsTheWindow) {
    const struct {
        const char* name;
        bool replace;  // else removed
        const wchar_t* said;
    } cases[] = {
        {"removed", false, L"could not be opened after its size was announced"},
        {"replaced", true, L"was replaced by another file after its size was announced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir.sub(std::string("top-") + c.name);
        WriteFile(root + "/a.txt", "aa");
        WriteFile(root + "/b.txt", "bbb");
        const std::wstring wroot = Wide(root);
        const std::wstring top = L"E:\\in\\" + Wide(std::filesystem::path(root).filename().string());
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
            p.WriteFrame(VELK::GreetingWithWindow(4));
            for (const wchar_t* name : {L"\\a.txt", L"\\b.txt"}) {
                EXPECT_EQ(p.ReadFrame(), top + name);
                EXPECT_EQ(p.ReadFrame(), L"2");
                p.ReadControlBlock();
            }
            EXPECT_EQ(p.ReadFrame(), L"");
            // Announced, not answered yet: b.txt changes now.
            if (c.replace) {
                WriteFile(root + "/b.new", "xyz");
                std::filesystem::rename(root + "/b.new", root + "/b.txt");
            } else {
                std::filesystem::remove(root + "/b.txt");
            }
            p.WriteControlBlock("0");
            p.WriteControlBlock("0");
            EXPECT_EQ(p.ReadExact(2), "aa");
            p.WriteControlBlock("2");
            ExpectClientCloses(p);
        }});
        const auto record = Run(peer.port(),
                                FileList(wroot, L"5", {{wroot + L"/a.txt", false}, {wroot + L"/b.txt", false}}),
                                L"E:\\in", 1, true);
        peer.Wait();
        EXPECT_NE(record->errorCode, 1);
        EXPECT_NE(record->errorText.find(c.said), std::wstring::npos)
            << std::string(record->errorText.begin(), record->errorText.end());
        EXPECT_EQ(record->finishedCount, 1);
    }
}

// Nothing to send: no announcement, and no end of a window never opened.
TEST_F(WorkThread, AnUploadWithNothingToSendOpensNoWindow) {
    const std::wstring wroot = WPath("top");
    std::filesystem::create_directories(dir.sub("top"));
    ScriptedPeer peer({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
        p.WriteFrame(VELK::GreetingWithWindow(4));
        ExpectClientCloses(p);
    }});
    const auto record = Run(peer.port(), FileList(wroot, L"0", {}), L"E:\\in", 1, true);
    peer.Wait();
    EXPECT_EQ(record->errorCode, 1);
    EXPECT_EQ(record->finishedCount, 0);
}

// With the window offered, a folder download asks for its files ahead
// (the server counts none of them, so the offered number does not bound
// them), naming what its partial holds; the server answers the size and
// where its bytes start, and nothing goes back.
TEST_F(WorkThread, FolderDownloadStreamsWithTheOfferedWindow) {
    std::filesystem::create_directories(dir.sub("local/r"));
    // z.txt holds 1 of its 3 bytes, with its trailer.
    unsigned char trailer[VELK::kTrailerSize];
    ASSERT_TRUE(VELK::EncodeTrailer(3, 1, trailer));
    WriteFile(dir.sub("local/r/z.txt"),
              "z??" + std::string(reinterpret_cast<char*>(trailer), sizeof trailer));
    const std::wstring document =
        L"<Folder type=\"0\" path=\"E:\\r\" total_size=\"5\" port=\"1\">"
        L"<File type=\"1\" path=\"E:\\r\\x.txt\" name=\"x.txt\" IsFinished=\"0\"/>"
        L"<File type=\"1\" path=\"E:\\r\\y.txt\" name=\"y.txt\" IsFinished=\"0\"/>"
        L"<File type=\"1\" path=\"E:\\r\\z.txt\" name=\"z.txt\" IsFinished=\"0\"/>"
        L"</Folder>";
    ScriptedPeer peer({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
        p.WriteFrame(VELK::GreetingWithWindow(2));
        EXPECT_EQ(p.ReadFrame(), L"E:\\r\\x.txt");
        EXPECT_EQ(p.ReadFrame(), L"3");
        EXPECT_EQ(p.ReadControlBlock(), "-1 0");
        EXPECT_EQ(p.ReadFrame(), L"E:\\r\\y.txt");
        EXPECT_EQ(p.ReadFrame(), L"3");
        EXPECT_EQ(p.ReadControlBlock(), "-1 0");
        EXPECT_EQ(p.ReadFrame(), L"E:\\r\\z.txt");
        EXPECT_EQ(p.ReadFrame(), L"3");
        EXPECT_EQ(p.ReadControlBlock(), "3 1");
        p.WriteControlBlock("2 0");
        p.Write("xx");
        p.WriteControlBlock("ERROR,gone");
        p.WriteControlBlock("3 1");
        p.Write("zz");
        ExpectClientCloses(p);
    }});
    const auto record = Run(peer.port(), WPath("local"), document, 0, true);
    peer.Wait();
    EXPECT_EQ(record->errorCode, 1);
    EXPECT_EQ(record->errorText, L"gone\n");
    EXPECT_EQ(record->finishedCount, 3);
    EXPECT_EQ(ReadFile(dir.sub("local/r/x.txt")), "xx");
    EXPECT_FALSE(std::filesystem::exists(dir.sub("local/r/y.txt")));
    EXPECT_EQ(ReadFile(dir.sub("local/r/z.txt")), "zzz");
}

// A structure document whose root promises the window (as velk-server's
// does) lets the first requests go in the write of the greeting; one that
// does not (an older server) keeps the plain order: nothing after the
// greeting until its answer. A promise that the greeting then does not keep
// fails the task.
TEST_F(WorkThread, FolderDownloadRequestsWithTheGreetingOnlyWhenTheDocumentPromisesTheWindow) {
    struct Case {
        const char* name;
        const wchar_t* promise;
        bool offered;
    };
    const Case cases[] = {
        {"promised and offered", L" window=\"256\"", true},
        {"not promised", L"", true},
        {"promise out of range", L" window=\"99999\"", true},
        {"promised, not offered", L" window=\"256\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.sub("local"));
        std::filesystem::create_directories(dir.sub("local/r"));
        const bool early = std::wstring(c.promise).find(L"256") != std::wstring::npos;
        const std::wstring document =
            std::wstring(L"<Folder type=\"0\" path=\"E:\\r\" total_size=\"2\" port=\"1\"") + c.promise +
            L"><File type=\"1\" path=\"E:\\r\\x.txt\" name=\"x.txt\" IsFinished=\"0\"/>"
            L"<File type=\"1\" path=\"E:\\r\\y.txt\" name=\"y.txt\" IsFinished=\"0\"/></Folder>";
        const auto requests = [](PeerConnection& p) {
            for (const wchar_t* path : {L"E:\\r\\x.txt", L"E:\\r\\y.txt"}) {
                EXPECT_EQ(p.ReadFrame(), path);
                EXPECT_EQ(p.ReadFrame(), L"3");
                EXPECT_EQ(p.ReadControlBlock(), "-1 0");
            }
        };
        ScriptedPeer peer({[&](PeerConnection& p) {
            EXPECT_EQ(p.ReadFrame(), VELK::kDataGreeting);
            if (early) {
                requests(p);
            } else {
                // Nothing may come before the answer to the greeting.
                EXPECT_THROW(p.ReadSome(1, 300), velk_test::PeerError);
            }
            p.WriteFrame(c.offered ? VELK::GreetingWithWindow(256) : std::wstring(L"OK"));
            if (!c.offered) {
                ExpectClientCloses(p);
                return;
            }
            if (!early) requests(p);
            p.WriteControlBlock("1 0");
            p.Write("x");
            p.WriteControlBlock("1 0");
            p.Write("y");
            ExpectClientCloses(p);
        }});
        const auto record = Run(peer.port(), WPath("local"), document, 0, true);
        peer.Wait();
        if (!c.offered) {
            EXPECT_NE(record->errorCode, 1);
            EXPECT_FALSE(std::filesystem::exists(dir.sub("local/r/x.txt")));
            continue;
        }
        EXPECT_EQ(record->errorCode, 1);
        EXPECT_EQ(record->errorText, L"");
        EXPECT_EQ(ReadFile(dir.sub("local/r/x.txt")), "x");
        EXPECT_EQ(ReadFile(dir.sub("local/r/y.txt")), "y");
    }
}

TEST_F(WorkThread, BrokenConversationReplacesTheLinesOfFailedFiles) {
    std::filesystem::create_directories(dir.sub("local/r"));
    const std::wstring document =
        L"<Folder type=\"0\" path=\"E:\\r\" total_size=\"2\">"
        L"<File type=\"1\" path=\"E:\\r\\a\" IsFinished=\"0\"/>"
        L"<File type=\"1\" path=\"E:\\r\\b\" IsFinished=\"0\"/></Folder>";
    ScriptedPeer peer({[](PeerConnection& p) {
        Greet(p);
        p.ReadFrame();
        p.ReadFrame();
        p.WriteControlBlock("ERROR,gone");
        p.ReadExact(255);
        // The second file's frames are taken and then the connection is closed where its size
        // block is due. This breaks the conversation, whereas the refusal before it concerned a
        // single file.
        p.ReadFrame();
        p.ReadFrame();
        p.Close();
    }});
    const auto record = Run(peer.port(), WPath("local"), document, 0, true);
    peer.Wait();
    // The line "gone" collected for the first file is no longer there: a broken connection ends
    // the whole task, and its text and number replace the collected lines and the usual code 1.
    EXPECT_EQ(record->errorText, Wide(std::strerror(ECONNRESET)));
    EXPECT_EQ(record->errorCode, ECONNRESET);
}

TEST_F(WorkThread, FolderDocumentThatDoesNotParseFailsTheTask) {
    for (const int direction : {1, 0}) {
        SCOPED_TRACE(direction);
        // A download reads its document before it greets (the document
        // says whether its requests may go with the greeting).
        ScriptedPeer peer({[direction](PeerConnection& p) {
            if (direction == 1) Greet(p);
            ExpectClientCloses(p);
        }});
        const std::wstring broken = L"<File total_size=\"1\"";
        const auto record = direction == 1 ? Run(peer.port(), broken, L"E:\\in", 1, true)
                                           : Run(peer.port(), WPath("l"), broken, 0, true);
        peer.Wait();
        EXPECT_EQ(record->errorCode, -1);
        EXPECT_TRUE(record->errorText.starts_with(
            L"work thread could not read the folder document of the task."));
        EXPECT_EQ(record->finishedCount, 0);
    }
}

// ------------------------------------------------------------ cancellation

TEST(Cancellation, TeardownStopsADownloadAtTheNextBlockBoundary) {
    velk_test::TempDir dir;
    const std::string content = PatternBytes(4 * kBlock, 21);
    std::atomic<bool> tornDown{false};
    ScriptedPeer peer({[&](PeerConnection& p) {
        Greet(p);
        p.ReadFrame();
        p.ReadFrame();
        p.WriteControlBlock(Number(content.size()));
        EXPECT_EQ(p.ReadControlBlock(), "0");
        p.Write(content.substr(0, kBlock));
        // The worker has stored one block and waits for the next. Holding the second back until
        // the manager is gone makes sure that the cancel request is already there when the worker
        // reaches the next boundary.
        EXPECT_TRUE(WaitFor([&] { return tornDown.load(); }));
        p.Write(content.substr(kBlock, kBlock));
        EXPECT_TRUE(p.WaitForClose(10000));  // no third block is read
    }});
    auto dtp = std::make_unique<CVELK_DTP>();
    const int number =
        dtp->StartTask(L"127.0.0.1", peer.port(), Wide(dir.sub("big.bin")), L"D:\\big", 0, false);
    ASSERT_EQ(number, 1);
    // Sharing ownership keeps the record alive after the manager and its map are destroyed; a
    // plain pointer would be left dangling by the reset below.
    const std::shared_ptr<CLSS> record = dtp->tasks.at(number);
    ASSERT_TRUE(WaitFor([&] { return Load(record->doneSize) >= static_cast<int64_t>(kBlock); }));
    dtp.reset();  // returns without waiting for the transfer
    // The worker cannot have ended yet, because the script still holds back its second block, so
    // the teardown must have handed it over as an orphan.
    EXPECT_GE(CVELK_DTP::OrphanedWorkers(), 1u);
    tornDown = true;
    // The code is the signal that the worker is done with the record, so the worker has to store
    // the error text before it. The text is read without further waiting.
    ASSERT_TRUE(WaitFor([&] { return Load(record->errorCode) != 0; }));
    EXPECT_EQ(record->errorText, L"download task detected cancel request.");
    peer.Wait();
    // The worker that outlived its manager is joined by the next teardown.
    EXPECT_TRUE(WaitFor([] {
        { CVELK_DTP probe; }
        return CVELK_DTP::OrphanedWorkers() == 0;
    }));
    const std::string local = ReadFile(dir.sub("big.bin"));
    // The file already has its full length plus the trailer, although only half of the content
    // arrived. Its size therefore says nothing about progress; the offset in the trailer does.
    ASSERT_EQ(local.size(), content.size() + VELK::kTrailerSize);
    int64_t offset = -1;
    EXPECT_TRUE(VELK::DecodeTrailer(
        reinterpret_cast<const unsigned char*>(local.data()) + content.size(), content.size(),
        offset));
    // Two blocks were stored, the one before the teardown and the one in flight during it, so a
    // resume would start at the third.
    EXPECT_EQ(offset, static_cast<int64_t>(2 * kBlock));
}

TEST(Cancellation, FolderTaskStopsBeforeItsNextFile) {
    velk_test::TempDir dir;
    const std::string root = dir.sub("top");
    const std::wstring wroot = Wide(root);
    std::vector<std::pair<std::wstring, bool>> entries;
    for (int i = 0; i < 20; ++i) {
        WriteFile(root + "/f" + std::to_string(i), "x");
        entries.push_back({wroot + L"/f" + std::to_wstring(i), false});
    }
    std::atomic<bool> secondAnnounced{false};
    std::atomic<bool> tornDown{false};
    ScriptedPeer peer({[&](PeerConnection& p) {
        Greet(p);
        EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\f0");
        p.ReadFrame();
        EXPECT_EQ(p.ReadControlBlock(), "1");
        p.WriteControlBlock("0");
        EXPECT_EQ(p.ReadExact(1), "x");
        // The second file is announced before the first one's final block.
        EXPECT_EQ(p.ReadFrame(), L"E:\\in\\top\\f1");
        p.ReadFrame();
        EXPECT_EQ(p.ReadControlBlock(), "1");
        secondAnnounced = true;
        EXPECT_TRUE(WaitFor([&] { return tornDown.load(); }));
        p.WriteControlBlock("0");
        // Cancelled now, the announced file is still finished: the server
        // holds it open.
        p.WriteControlBlock("0");
        EXPECT_EQ(p.ReadExact(1), "x");
        p.WriteControlBlock("0");
        ExpectClientCloses(p);  // no frame of the third file
    }});
    auto dtp = std::make_unique<CVELK_DTP>();
    const int number = dtp->StartTask(L"127.0.0.1", peer.port(), FileList(wroot, L"20", entries),
                                      L"E:\\in", 1, true);
    ASSERT_EQ(number, 1);
    const std::shared_ptr<CLSS> record = dtp->tasks.at(number);
    ASSERT_TRUE(WaitFor([&] { return secondAnnounced.load(); }));
    dtp.reset();
    tornDown = true;
    ASSERT_TRUE(WaitFor([&] { return Load(record->errorCode) != 0; }));
    EXPECT_EQ(record->errorText, L"upload task detected cancel request.");
    EXPECT_EQ(record->finishedCount, 2);
    EXPECT_EQ(record->doneSize, 2);
    peer.Wait();
    // Joined here, not left running into the process's exit.
    EXPECT_TRUE(WaitFor([] {
        { CVELK_DTP probe; }
        return CVELK_DTP::OrphanedWorkers() == 0;
    }));
}

// ------------------------------------------------ client object members

Client NewClient() { return velk_test::NewClient({.commandSeconds = 2, .dataSeconds = 2}); }

// A command server that grants one data port.
velk_test::PeerScript GrantPort(int cmdType, const std::wstring& remote, std::wstring answer) {
    // Captures by value, because the script runs on after this function and its arguments are
    // gone. It takes one login and one request, sends the given answer, and then keeps the
    // connection open until the client closes it, so the client must be released before a test
    // waits for this peer.
    return [=](PeerConnection& p) {
        EXPECT_EQ(p.ReadFrame(), velk_test::DefaultLogin(L"wu", L"wp"));
        EXPECT_EQ(p.ReadFrame(),
                  velk_test::RequestText(L"cmdType=\"" + std::to_wstring(cmdType) +
                                         L"\" FileServer=\"127.0.0.1\" source_path=\"" +
                                         velk_test::XmlEscaped(remote) + L"\""));
        p.WriteFrame(answer);
        EXPECT_TRUE(p.WaitForClose(20000));
    };
}

TEST(Cancellation, ReleaseCancelsOnlyThatClientsTransfers) {
    velk_test::TempDir dir;
    const std::string bigA = PatternBytes(4 * kBlock, 31);
    const std::string bigB = PatternBytes(2 * kBlock + 9, 32);
    std::atomic<bool> releasedA{false};
    const auto serveGated = [&](const std::string& content, bool toTheEnd) {
        // toTheEnd is a local parameter of the outer lambda and must be copied. content may stay a
        // reference, since it names bigA or bigB, which are declared before the peers and outlive
        // them.
        return [&, toTheEnd](PeerConnection& p) {
            Greet(p);
            p.ReadFrame();
            p.ReadFrame();
            p.WriteControlBlock(Number(content.size()));
            EXPECT_EQ(p.ReadControlBlock(), "0");
            p.Write(content.substr(0, kBlock));
            // A Release that waited for this transfer would never return.
            EXPECT_TRUE(WaitFor([&] { return releasedA.load(); }));
            if (toTheEnd) {
                p.Write(content.substr(kBlock));
                EXPECT_EQ(p.ReadControlBlock(), "0");
                ExpectClientCloses(p);
            } else {
                // One more block brings the cancelled worker to its next boundary, where it
                // notices the request and closes.
                p.Write(content.substr(kBlock, kBlock));
                EXPECT_TRUE(p.WaitForClose(10000));
            }
        };
    };
    ScriptedPeer dataA({serveGated(bigA, false)});
    ScriptedPeer dataB({serveGated(bigB, true)});
    ScriptedPeer commandA({GrantPort(8, L"D:\\a.bin", std::to_wstring(dataA.port()))});
    ScriptedPeer commandB({GrantPort(8, L"D:\\b.bin", std::to_wstring(dataB.port()))});

    CVELK_Cmd* a = CVELK_Cmd::Instance();
    Client b = NewClient();
    int taskA = 0;
    int taskB = 0;
    // The last argument makes the call return once the task is started. A waiting call would hang
    // here, because the script holds the transfer until the release further down.
    ASSERT_EQ(a->download(L"127.0.0.1", commandA.port(), L"wu", L"wp", L"D:\\a.bin",
                          Wide(dir.path()), L"", taskA, true),
              0);
    ASSERT_EQ(b->download(L"127.0.0.1", commandB.port(), L"wu", L"wp", L"D:\\b.bin",
                          Wide(dir.path()), L"", taskB, true),
              0);
    // Each client has its own manager and its own numbering, so both first tasks are number 1 and
    // a number means something only together with its client.
    EXPECT_EQ(taskA, 1);
    EXPECT_EQ(taskB, 1);
    EXPECT_EQ(a->GetDataPort(), dataA.port());
    const CLSS* recordA = a->GetLoadState(taskA);
    const CLSS* recordB = b->GetLoadState(taskB);
    ASSERT_NE(recordA, nullptr);
    ASSERT_NE(recordB, nullptr);
    ASSERT_TRUE(WaitFor([&] {
        return Load(recordA->doneSize) >= static_cast<int64_t>(kBlock) &&
               Load(recordB->doneSize) >= static_cast<int64_t>(kBlock);
    }));
    // Both transfers are known to be under way here. From now on recordA must not be used, as it
    // belongs to the released client; recordB stays valid as long as b does.
    CVELK_Cmd::Release(a);
    releasedA = true;

    ASSERT_TRUE(WaitFor([&] { return Load(recordB->progress) == 100.0; }));
    EXPECT_EQ(Load(recordB->errorCode), 0);
    dataA.Wait();
    dataB.Wait();
    EXPECT_TRUE(ReadFile(dir.sub("b.bin")) == bigB);
    // A stopped after its second block and keeps its trailer for a resume.
    EXPECT_EQ(ReadFile(dir.sub("a.bin")).size(), bigA.size() + VELK::kTrailerSize);
}

TEST(SingleFileMembers, ArgumentAndLocalChecksComeBeforeTheServer) {
    velk_test::TempDir dir;
    std::filesystem::create_directory(dir.sub("folder"));
    const uint16_t closed = PickFreePort();  // a call that dialled would fail otherwise
    Client c = NewClient();
    int task = 7;
    struct Case {
        const char* name;
        std::function<int(CVELK_Cmd&, int&)> call;
        std::wstring text;
        long number;
    };
    const std::wstring folder = Wide(dir.sub("folder"));
    const std::wstring missing = Wide(dir.sub("missing.bin"));
    // Argument faults give the function's own text and number 22, local file faults the path with
    // the system's number. The first three cases pass a folder as the local file, so if the file
    // were looked at before the arguments they would report EISDIR instead.
    const Case cases[] = {
        {"upload, port -1",
         [&](CVELK_Cmd& m, int& t) {
             return m.upload(L"127.0.0.1", -1, L"", L"", folder, L"D:\\x", t, false);
         },
         L"upload function detects an invalid parameter.", 22},
        {"upload, no server",
         [&](CVELK_Cmd& m, int& t) { return m.upload(L"", 1, L"", L"", folder, L"D:\\x", t, false); },
         L"upload function detects an invalid parameter.", 22},
        {"upload, no remote path",
         [&](CVELK_Cmd& m, int& t) {
             return m.upload(L"127.0.0.1", 1, L"", L"", folder, L"", t, false);
         },
         L"upload function detects an invalid parameter.", 22},
        {"upload, missing file",
         [&](CVELK_Cmd& m, int& t) {
             return m.upload(L"127.0.0.1", closed, L"", L"", missing, L"D:\\x", t, false);
         },
         missing + L" connect failed. No such file", ENOENT},
        {"upload, a folder",
         [&](CVELK_Cmd& m, int& t) {
             return m.upload(L"127.0.0.1", closed, L"", L"", folder, L"D:\\x", t, false);
         },
         folder + L" connect failed. Is a directory", EISDIR},
        {"download, no local folder",
         [&](CVELK_Cmd& m, int& t) {
             return m.download(L"127.0.0.1", closed, L"", L"", L"D:\\x", L"", L"", t, false);
         },
         L"download function detects an invalid parameter.", 22},
        {"download, port -1",
         [&](CVELK_Cmd& m, int& t) {
             return m.download(L"127.0.0.1", -1, L"", L"", L"D:\\x", folder, L"", t, false);
         },
         L"download function detects an invalid parameter.", 22},
        // A remote name must stay one local component.
        {"download, remote name with a slash",
         [&](CVELK_Cmd& m, int& t) {
             return m.download(L"127.0.0.1", closed, L"", L"", L"D:\\x/../../evil", folder, L"", t,
                               false);
         },
         L"download function detects an invalid parameter.", 22},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Set to a value no call here would give, so that the zero checked below shows that the
        // failing call cleared it.
        task = 7;
        EXPECT_EQ(cs.call(*c, task), -1);
        EXPECT_EQ(task, 0);
        EXPECT_EQ(c->GetLastError1(), cs.text);
        EXPECT_EQ(c->GetErrorNumber(), cs.number);
    }
    // The counter moves with each started task, so zero proves that not one of these calls got as
    // far as a worker.
    EXPECT_EQ(VELK::ClientInternals::Transfers(*c).taskCounter.load(), 0);
}

TEST(SingleFileMembers, AnswersWithoutAUsablePort) {
    struct Case {
        std::wstring answer;
        std::wstring text;
    };
    // A refusal passes on what follows "ERROR,", even if that is nothing. The other answers all
    // come down to port 0: no digits at the start, a plain zero, or 65536, whose low 16 bits are
    // zero.
    const Case cases[] = {
        {L"ERROR,denied", L"denied"},
        {L"ERROR,", L""},
        {L"0", L"download function to get to a remote communication port is invalid."},
        {L"", L"download function to get to a remote communication port is invalid."},
        {L"x12", L"download function to get to a remote communication port is invalid."},
        {L"65536", L"download function to get to a remote communication port is invalid."},
    };
    velk_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer.begin(), c.answer.end()));
        ScriptedPeer command({GrantPort(8, L"D:\\a.bin", c.answer)});
        Client client = NewClient();
        int task = 0;
        EXPECT_EQ(client->download(L"127.0.0.1", command.port(), L"wu", L"wp", L"D:\\a.bin",
                                   Wide(dir.path()), L"", task, false),
                  -1);
        EXPECT_EQ(client->GetLastError1(), c.text);
        EXPECT_EQ(client->GetErrorNumber(), -1);
        EXPECT_EQ(task, 0);
        // The command script waits for the client to close, so the client has to go first; the
        // other way round the wait would last until the script gave up.
        client.reset();
        command.Wait();
    }
}

TEST(SingleFileMembers, WaitingTransfersReportTheTasksOutcome) {
    velk_test::TempDir dir;
    WriteFile(dir.sub("up.bin"), "12345");
    // The two scripts serve two connections in turn: each task dials the data port anew, first for
    // the upload and then for the download.
    ScriptedPeer data({
        [](PeerConnection& p) {
            Greet(p);
            EXPECT_EQ(p.ReadFrame(), L"D:\\up.bin");
            EXPECT_EQ(p.ReadFrame(), L"0");
            ServeUpload(p, "12345");
            ExpectClientCloses(p);
        },
        [](PeerConnection& p) {
            Greet(p);
            EXPECT_EQ(p.ReadFrame(), L"D:\\down.bin");
            EXPECT_EQ(p.ReadFrame(), L"1");
            p.WriteControlBlock("ERROR,locked");
            p.ReadExact(255);
            ExpectClientCloses(p);
        },
    });
    // Only the low 16 bits of the answer count.
    const std::wstring port = std::to_wstring(65536 + data.port());
    ScriptedPeer command({[&](PeerConnection& p) {
        EXPECT_EQ(p.ReadFrame(), velk_test::DefaultLogin(L"wu", L"wp"));
        p.ReadFrame();
        p.WriteFrame(port);
        p.ReadFrame();
        // Letters after the digits do not spoil the port. The second request also arrives on the
        // same connection without a new login, which is why the script reads the login only once.
        p.WriteFrame(port + L"tail");
        EXPECT_TRUE(p.WaitForClose(20000));
    }});
    Client c = NewClient();
    int task = 0;
    EXPECT_EQ(c->upload(L"127.0.0.1", command.port(), L"wu", L"wp", Wide(dir.sub("up.bin")),
                        L"D:\\up.bin", task, false),
              0);
    EXPECT_EQ(task, 1);
    EXPECT_EQ(c->GetErrorNumber(), 0);
    EXPECT_EQ(c->GetDataPort(), data.port());
    const CLSS* record = c->GetLoadState(1);
    ASSERT_NE(record, nullptr);
    // The waiting call returned after the task had ended, so the field can be read directly here.
    EXPECT_EQ(record->progress, 100.0);
    EXPECT_EQ(record->direction, 1);

    EXPECT_EQ(c->download(L"127.0.0.1", command.port(), L"wu", L"wp", L"D:\\down.bin",
                          Wide(dir.sub("new/deeper")), L"", task, false),
              -1);
    // A waiting transfer that fails gives the caller no task number, although task 2 did run and
    // its record can still be fetched.
    EXPECT_EQ(task, 0);
    EXPECT_EQ(c->GetLastError1(), L"locked(FilePath: D:\\down.bin)");
    EXPECT_EQ(c->GetErrorNumber(), -1);
    ASSERT_NE(c->GetLoadState(2), nullptr);  // the record stays registered
    // The local name is the last component of the remote path, down.bin, placed in the given
    // folder. That folder did not exist before, so the call created both of its levels.
    EXPECT_EQ(c->GetLoadState(2)->localPath, Wide(dir.sub("new/deeper/down.bin")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.sub("new/deeper")));
    c.reset();
    data.Wait();
    command.Wait();
}

}  // namespace
