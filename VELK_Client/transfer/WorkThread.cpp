// The body of a transfer task's thread: the data connection, its greeting
// and the per-file conversation of a single-file or folder task.
#include "transfer/WorkThread.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <libxml/tree.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "VELK_TaskRecord.h"
#include "channel/FrameSocket.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "platform/CharacterSets.h"
#include "protocol/DataProtocol.h"
#include "protocol/FrameCodec.h"
#include "protocol/PartialName.h"
#include "proxy/ProxySetting.h"
#include "proxy/ProxyTunnel.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"
#include "transfer/FileStream.h"
#include "transfer/FileTransfer.h"
#include "transfer/ControlBlockSocket.h"
#include "transfer/FolderManifest.h"
#include "transfer/InFlightBudget.h"
#include "transfer/ResumeTrailerFile.h"
#include "transfer/StructureQuery.h"
#include "transfer/VELK_DTP.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNodeList.h"

namespace VELK {

namespace {

using RADOZEZ::CurrentErrorNumber;
using RADOZEZ::Failure;
using RADOZEZ::NumberToWString;
using RADOZEZ::StepFailure;
using RADOZEZ::SetErrorNumber;

// A connect that keeps reporting "would block" is retried every 50 ms, at
// most this often (5 s in all), then fails as step 2.
constexpr int kConnectTries = 100;
constexpr unsigned kConnectRetryMs = 50;
// A streamed download counts nothing on the server's side: it keeps more
// requests ahead than the window, up to an eighth of the send buffer the
// system granted in bytes of them (at least 256 KiB, at most 1 MiB), so
// that a request never waits for the server to read while the server
// waits for this side to read. Over a long link each round trip brings
// what was requested ahead, so more ahead is fewer round trips.
constexpr size_t kStreamedAhead = 2048;
// The first requests go at once, the rest of those ahead after them: the
// files are looked at (a stat or two each) while the first are answered.
constexpr size_t kStreamedFirst = 64;
constexpr size_t kStreamedRequestBytes = 256 * 1024;
constexpr size_t kStreamedRequestBytesMost = 1 << 20;
constexpr int kStreamedSendBuffer = 8 << 20;

// The host reads these fields while the worker writes them.
template <class T>
void Store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
T Load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
void Increment(int32_t& field) {
    std::atomic_ref<int32_t>(field).fetch_add(1, std::memory_order_relaxed);
}
// errorCode is the worker's last write: a reader that sees it non-zero also
// sees the texts written before it.
void Finish(CLSS* task, int32_t code) {
    std::atomic_ref<int32_t>(task->errorCode).store(code, std::memory_order_release);
}

bool CancelRequested() {
    return ACE_Thread_Manager::instance()->testcancel(ACE_Thread::self()) != 0;
}

// host:port for ACE; an IPv6 literal needs its brackets there.
std::wstring HostPort(const std::wstring& host, const std::wstring& port) {
    const bool bare6 = host.find(L':') != std::wstring::npos && !host.starts_with(L"[");
    return (bare6 ? L"[" + host + L"]" : host) + L":" + port;
}

void Connect(ACE_SOCK_Stream& stream, const std::wstring& addressText) {
    ACE_INET_Addr address;
    if (address.set(RADOZEZ::WideToUtf8(addressText).c_str()) != 0) {
        if (errno == 0) SetErrorNumber(EINVAL);
        throw StepFailure(2);
    }
    ACE_SOCK_Connector connector;
    for (int attempt = 1;; ++attempt) {
        RADOZEZ::ClearErrorNumbers();
        if (connector.connect(stream, address) == 0) break;
        const int32_t number = CurrentErrorNumber();
        if (!RADOZEZ::IsWouldBlock(number) || attempt >= kConnectTries) {
            SetErrorNumber(number);
            throw StepFailure(2);
        }
        RADOZEZ::SleepMilliseconds(kConnectRetryMs);
    }
    RADOZEZ::SetNoDelay(stream.get_handle());
}

class Worker {
public:
    Worker(CLSS* task, const TaskControl& control,
           std::unique_ptr<RADOZEZ::UQXmlDocument> given)
        : task(task), control(control), given(std::move(given)) {}
    unsigned Run();

private:
    // The data connection, up to the greeting.
    void Open();
    // The greeting and its answer (a single file's request goes in the
    // greeting's write: SingleFile).
    void Greet();
    void ReadGreeting();
    void SingleFile();
    void FolderUpload();
    void FolderDownload();
    using PathMapping = std::function<std::wstring(const std::wstring&)>;
    void WindowedUpload(RADOZEZ::UQXmlDocument& document, xmlNode* first,
                        const PathMapping& remoteOf);
    // greet: the greeting leads the first requests (the structure
    // document promised the window).
    void StreamedDownload(const RADOZEZ::UQXmlNodeList& pending, const PathMapping& localOf,
                          bool greet);
    void SendBytes(const std::string& bytes, int step) {
        if (RADOZEZ::SendAll(stream.get_handle(), bytes.data(), bytes.size(),
                             &control.dataTimeout) != static_cast<ssize_t>(bytes.size()))
            throw StepFailure(step);
    }
    void SendFrame(const std::wstring& text, int step) {
        if (SendDataEx(stream, text, &control.dataTimeout) == -1) throw StepFailure(step);
    }
    // A file's path and direction frames, encoded, for one write with
    // what goes next to them (a folder task sends thousands of them).
    static std::string PathAndDirection(const std::wstring& path, const std::wstring& direction) {
        std::string header, payload, out;
        EncodeFrame(path, header, payload);
        out = header + payload;
        EncodeFrame(direction, header, payload);
        return out + header + payload;
    }
    // The acknowledgement a download left, then frames (the next file's,
    // or none). A failure within the acknowledgement reads as LoadFileEx's
    // own would; one within the frames names the step.
    void SendAfterTrailing(const std::string& frames, int step) {
        const size_t trailing = pipeline.trailing.size();
        const iovec vectors[2] = {{pipeline.trailing.data(), trailing},
                                  {const_cast<char*>(frames.data()), frames.size()}};
        size_t sent = 0;
        const ssize_t result =
            RADOZEZ::SendVectorAll(stream.get_handle(), vectors, 2, &control.dataTimeout, &sent);
        pipeline.trailing.clear();
        if (result >= 0) return;
        if (sent < trailing) throw RADOZEZ::SystemFailure();
        throw StepFailure(step);
    }
    // A single file keeps the plain exchange.
    int Transfer(const std::wstring& localFile, int direction, std::wstring& message) {
        return LoadFileEx(localFile, stream, direction, &task->progress, &control.dataTimeout,
                          &message, task, control.sendRetryPause);
    }
    // A file of a folder task: its conversation up to the last byte, then
    // the step between (what goes out for the next file before this one
    // ends), then the rest.
    // replaces: the file that a download written under its staging name
    // takes the place of once whole.
    template <class Between>
    int FolderFile(const std::wstring& localFile, int direction, std::wstring& message,
                   Between between, const std::wstring* replaces = nullptr) {
        FileConversation conversation(localFile, stream, direction, &task->progress,
                                      &control.dataTimeout, &message, task,
                                      control.sendRetryPause, &pipeline);
        const int result = conversation.Begin();
        if (result != FileConversation::kAtLastByte) {
            if (result == 0 && !Replace(localFile, replaces, message)) return -1;
            return result;
        }
        try {
            between();
        } catch (...) {
            // This file's bytes are all out: when the other side still
            // confirms it whole, it is finished and a repeat skips it. The
            // task fails with what broke the write.
            const std::exception_ptr broken = std::current_exception();
            try {
                if (conversation.Finish() == 0 && Replace(localFile, replaces, message))
                    Increment(task->finishedCount);
            } catch (...) {
            }
            std::rethrow_exception(broken);
        }
        const int finished = conversation.Finish();
        if (finished == 0 && !Replace(localFile, replaces, message)) return -1;
        return finished;
    }
    // Where a folder download writes target. A file already there is
    // replaced only once the new one is whole, so that a cut never leaves
    // it half old and half new: the bytes go under its staging name beside
    // it, where a cut download of it left them too. A new file, or one that
    // this download left unfinished under its own name, is written in place.
    // absent: set when neither is there (nothing to resume).
    static std::wstring WritePath(const std::wstring& target, bool* absent = nullptr) {
        const std::string native = RADOZEZ::NativePath(target);
        const size_t slash = native.rfind('/');
        const size_t leaf = slash == std::string::npos ? 0 : slash + 1;
        const std::string staged = native.substr(0, leaf) + StagingName(native.substr(leaf));
        struct stat status {};
        if (::lstat(staged.c_str(), &status) == 0) return RADOZEZ::Utf8ToWide(staged);
        if (::stat(native.c_str(), &status) != 0) {
            if (absent) *absent = errno == ENOENT;
            return target;
        }
        if (!S_ISREG(status.st_mode)) return target;
        int64_t size = -1;
        int64_t held = 0;
        PeekResumeTrailer(native, size, held);
        return size >= 0 ? target : RADOZEZ::Utf8ToWide(staged);
    }
    // The staged file, whole, takes its target's place.
    static bool Replace(const std::wstring& written, const std::wstring* target, std::wstring& message) {
        if (target == nullptr || written == *target) return true;
        if (::rename(RADOZEZ::NativePath(written).c_str(), RADOZEZ::NativePath(*target).c_str()) == 0)
            return true;
        message = *target + L": " + RADOZEZ::SystemErrorText(RADOZEZ::CurrentErrorNumber());
        return false;
    }
    // A folder document that does not parse fails the task: ending as an
    // empty success would report a tree as moved that never was.
    [[noreturn]] void DocumentFailed(const RADOZEZ::UQXmlDocument& document) {
        throw RADOZEZ::PlainFailure(L"work thread could not read the folder document of the task. " +
                                    document.ParseErrorText());
    }
    void CheckCancel(int direction) {
        if (CancelRequested()) {
            throw RADOZEZ::PlainFailure(RADOZEZ::MultiByteToWString(
                direction == 1 ? "upload task detected cancel request."
                               : "download task detected cancel request."));
        }
    }
    void FailedFile(const std::wstring& message) { task->errorText += message + L"\n"; }

    // The folder document: the one handed over, or the record's text read.
    RADOZEZ::UQXmlDocument& FolderDocument(const std::wstring& text) {
        if (!given) {
            given = std::make_unique<RADOZEZ::UQXmlDocument>();
            if (given->Parse(text) != 0) DocumentFailed(*given);
        }
        return *given;
    }

    CLSS* task;
    const TaskControl& control;
    std::unique_ptr<RADOZEZ::UQXmlDocument> given;
    ACE_SOCK_Stream stream;
    std::wstring addressText;
    FolderPipeline pipeline;
    // Uploads announced ahead, as the server's greeting offered; 0: the
    // plain conversation.
    int window = 0;
};

void Worker::Open() {
    const ProxySetting proxy = ParseProxySetting(CopyGlobalProxySetting());
    addressText = proxy.mode == 0 ? HostPort(task->address, NumberToWString(task->dataPort))
                                  : HostPort(proxy.host, proxy.portText);
    Connect(stream, addressText);
    if (proxy.mode != 0) {
        std::wstring reply;
        if (OpenProxyTunnel(proxy.ToProxyInfo(), stream.get_handle(),
                            RADOZEZ::WideToUtf8(task->address),
                            static_cast<uint16_t>(task->dataPort), reply) != 0) {
            throw StepFailure(2);
        }
    }
}

void Worker::Greet() {
    SendFrame(kDataGreeting, 3);
    ReadGreeting();
}

void Worker::ReadGreeting() {
    std::wstring answer;
    std::wstring offer;
    if (RecvDataExWithTail(stream, answer, offer, &control.dataTimeout) == -1)
        throw StepFailure(4);
    if (answer != kGreetingAccepted) {
        SetErrorNumber(1);
        throw StepFailure(5);
    }
    // An upload's window opens each local file only when its bytes are due,
    // so it holds no descriptor per announcement.
    if (task->isFolder) window = OfferedWindow(offer);
}

// The server reads the greeting alone and finds the request behind it, so
// the greeting, the path and direction frames and an upload's size block
// leave in one write, and the "OK" comes back with the server's answer: a
// round trip fewer than waiting for the "OK" first.
void Worker::SingleFile() {
    std::string header, payload;
    EncodeFrame(kDataGreeting, header, payload);
    const std::string greeting = header + payload;
    std::wstring message;
    int result = 0;
    if (task->direction == 0) {
        SendBytes(greeting + PathAndDirection(task->remotePath, kServerSends), 3);
        ReadGreeting();
        result = Transfer(task->localPath, task->direction, message);
    } else {
        FolderPipeline single;
        single.lead = greeting + PathAndDirection(task->remotePath, kServerReceives);
        single.leadStep = 3;
        if (control.eagerBytes > 0) {
            single.eagerLead = greeting + PathAndDirection(task->remotePath, kServerReceivesEager);
            single.eagerBytes = control.eagerBytes;
        }
        AnnounceUpload(task->localPath, stream, &control.dataTimeout, single);
        ReadGreeting();
        result = LoadFileEx(task->localPath, stream, 1, &task->progress, &control.dataTimeout,
                            &message, task, control.sendRetryPause, &single);
    }
    if (result == -1) throw RADOZEZ::FailureWithText(std::move(message));
}

void Worker::FolderUpload() {
    RADOZEZ::UQXmlDocument& document = FolderDocument(task->localPath);
    RADOZEZ::UQXmlNode root = document.GetRoot();
    const std::wstring localRoot = root.GetAttribute(std::wstring(L"LocalFolder"));
    Store(task->totalSize, RADOZEZ::WStringToInt64(root.GetAttribute(std::wstring(L"total_size"))));
    // A new string, not an assignment into the old one: the document's
    // text it held is let go instead of kept as capacity for the whole task.
    task->localPath = std::wstring(localRoot);
    const int count = root.GetChildCount();
    if (count == 0) Store(task->progress, 100.0);
    task->localRoot = localRoot;

    // Entries marked finished come first; they are skipped by count.
    for (xmlNode* child = xmlFirstElementChild(root.Raw()); child;
         child = xmlNextElementSibling(child)) {
        const RADOZEZ::UQXmlNode entry(&document, child);
        if (entry.GetAttribute(std::wstring(L"IsFinished")) == L"1") Increment(task->finishedCount);
    }
    // The remote file of an entry, or empty when it cannot be placed.
    const auto remoteOf = [&](const std::wstring& file) {
        return MapToOtherSide(localRoot, file, PathSide::kLocal, task->remotePath);
    };
    // Each file's path frame leads the write of its size block.
    pipeline.leadStep = 8;
    if (window > 0) {
        xmlNode* first = xmlFirstElementChild(root.Raw());
        for (int skipped = Load(task->finishedCount); first && skipped > 0; --skipped)
            first = xmlNextElementSibling(first);
        WindowedUpload(document, first, remoteOf);
        return;
    }
    // An entry's path is read from the document once, though the entry is
    // named three times (prepared, announced, sent).
    std::pair<xmlNode*, std::wstring> known[2];
    const auto pathOf = [&](xmlNode* node) {
        for (const auto& [n, path] : known)
            if (n == node) return path;
        std::wstring path = RADOZEZ::UQXmlNode(&document, node).GetAttribute(std::wstring(L"path"));
        known[0] = std::move(known[1]);
        known[1] = {node, path};
        return path;
    };
    int index = 0;
    for (xmlNode* child = xmlFirstElementChild(root.Raw()); child;
         child = xmlNextElementSibling(child), ++index) {
        if (Load(task->finishedCount) > index) continue;
        const std::wstring file = pathOf(child);
        // An entry announced while the one before was finishing is under
        // way on the server: it is finished, not dropped, by a cancel.
        const bool announced = IsAnnounced(pipeline, file);
        if (!announced) CheckCancel(1);
        task->localPath = file;
        if (!announced) {
            const std::wstring remoteFile = remoteOf(file);
            if (remoteFile.empty()) {
                // Nothing was sent for it: the connection stays in step.
                FailedFile(file + L" cannot be placed under " + task->remotePath);
                Increment(task->finishedCount);
                continue;
            }
            // The frames go out with the file's size block.
            pipeline.lead = PathAndDirection(remoteFile, kServerReceives);
        }
        // Entries after the finished ones are all sent, so the next one in
        // the list is the next to announce.
        xmlNode* next = xmlNextElementSibling(child);
        // Once this file's last byte is out, the next one is announced
        // before this one's final block is awaited: the server finds it
        // waiting instead of idling for a round trip.
        const auto announceNext = [&] {
            if (pipeline.brokenNumber != 0) {
                // The next announcement went with this file's last piece and broke.
                SetErrorNumber(pipeline.brokenNumber);
                if (pipeline.brokenStep != 0) throw StepFailure(pipeline.brokenStep);
                throw RADOZEZ::SystemFailure();
            }
            if (!next || CancelRequested()) return;
            const std::wstring nextFile = pathOf(next);
            if (!IsAnnounced(pipeline, nextFile)) {
                const std::wstring nextRemote = remoteOf(nextFile);
                if (nextRemote.empty()) return;
                pipeline.lead = PathAndDirection(nextRemote, kServerReceives);
                AnnounceUpload(nextFile, stream, &control.dataTimeout, pipeline);
            }
            // The one after is opened while the server answers, so that its
            // announcement can leave with the next file's last piece.
            xmlNode* after = xmlNextElementSibling(next);
            if (!after) return;
            const std::wstring afterFile = pathOf(after);
            const std::wstring afterRemote = remoteOf(afterFile);
            if (afterRemote.empty()) return;
            pipeline.lead = PathAndDirection(afterRemote, kServerReceives);
            PrepareUpload(afterFile, stream, &control.dataTimeout, pipeline);
        };
        std::wstring message;
        if (FolderFile(file, 1, message, announceNext) == -1) FailedFile(message);
        Increment(task->finishedCount);
    }
}

void Worker::FolderDownload() {
    RADOZEZ::UQXmlDocument& document = FolderDocument(task->remotePath);
    RADOZEZ::UQXmlNode root = document.GetRoot();
    const std::wstring localRoot = task->localPath;
    Store(task->totalSize, RADOZEZ::WStringToInt64(root.GetAttribute(std::wstring(L"total_size"))));
    const std::wstring remoteRoot = root.GetAttribute(std::wstring(L"path"));
    task->remotePath = std::wstring(remoteRoot);  // lets the document's text go, as above
    if (SelectStructureNodes(document, L"//*[@type='1']", nullptr).GetCount() == 0) {
        Store(task->progress, 100.0);
    }
    task->localRoot = localRoot;
    task->remoteRoot = remoteRoot;
    Store(task->finishedCount,
          SelectStructureNodes(document, L"//*[@IsFinished='1']", nullptr).GetCount());

    const RADOZEZ::UQXmlNodeList pending =
        SelectStructureNodes(document, L"//*[@IsFinished='0']", nullptr);
    const auto localOf = [&](const std::wstring& remoteFile) {
        return MapToOtherSide(remoteRoot, remoteFile, PathSide::kRemote, localRoot);
    };
    // A structure document that promises the window lets the first
    // requests go with the greeting, a round trip earlier.
    if (OfferedWindow(kWindowOffer + root.GetAttribute(std::wstring(L"window"))) > 0) {
        StreamedDownload(pending, localOf, true);
        return;
    }
    Greet();
    if (window > 0) {
        StreamedDownload(pending, localOf, false);
        return;
    }
    const int count = pending.GetCount();
    // The entry whose frames went out with the acknowledgement before it.
    int requested = -1;
    for (int i = 0; i < count; ++i) {
        // The file before still gets its acknowledgement.
        if (CancelRequested() && !pipeline.trailing.empty()) SendAfterTrailing("", 10);
        CheckCancel(0);
        const std::wstring remoteFile = pending.GetItem(i).GetAttribute(std::wstring(L"path"));
        const std::wstring localFile = localOf(remoteFile);
        task->localPath = localFile;
        if (localFile.empty()) {
            FailedFile(remoteFile + L" cannot be placed under " + localRoot);
            Increment(task->finishedCount);
            continue;
        }
        if (requested != i) SendAfterTrailing(PathAndDirection(remoteFile, kServerSends), 10);
        // A small last piece is acknowledged before it is written, and the
        // next file's frames go out with the acknowledgement.
        const auto requestNext = [&] {
            if (i + 1 >= count || CancelRequested()) return;
            const std::wstring next = pending.GetItem(i + 1).GetAttribute(std::wstring(L"path"));
            if (localOf(next).empty()) return;
            SendAfterTrailing(PathAndDirection(next, kServerSends), 10);
            requested = i + 1;
        };
        std::wstring message;
        if (FolderFile(WritePath(localFile), 0, message, requestNext, &localFile) == -1) FailedFile(message);
        Increment(task->finishedCount);
    }
    if (!pipeline.trailing.empty()) SendAfterTrailing("", 10);
}

// The window's upload: `window` announcements stay ahead of the file whose
// bytes go out, and after each file one more announcement (or the empty
// frame that ends them) follows. The server answers each announcement at
// once and each file's bytes with a final block, in the order of what it
// was sent; replies holds what is still to come. Entries are counted in
// their order once their outcome is known. The first announcements go in
// one write, and each later one with the small last piece of the file
// before it: the same bytes in fewer writes, and fewer wake-ups of the
// server.
void Worker::WindowedUpload(RADOZEZ::UQXmlDocument& document, xmlNode* first,
                            const PathMapping& remoteOf) {
    struct Entry {
        std::wstring file;
        std::string lead;  // its path and direction frames, while it has no opening
        int64_t bytes = 0;  // sent and not confirmed yet
        std::shared_ptr<UploadOpening> opening;
        bool settled = false;
        std::wstring failure;  // empty for a success
    };
    enum class Reply { kAnswer, kFinal };
    std::deque<Entry> entries;  // not counted yet, in order
    std::deque<Entry*> announced;  // announced, bytes not sent yet
    std::deque<std::pair<Reply, Entry*>> replies;
    xmlNode* cursor = first;
    bool opened = false;
    bool ended = false;
    Entry* begun = nullptr;
    int64_t unconfirmed = 0;
    InFlightBudget budget;
    pipeline.openWhenDue = true;
    // The next entry that can be placed, its file's status read and its
    // announcement made but not sent (no opening: a file that cannot be
    // read, announced with the skip block); null when none is left.
    const auto makeNext = [&]() -> Entry* {
        while (cursor) {
            Entry& entry = entries.emplace_back();
            entry.file = RADOZEZ::UQXmlNode(&document, cursor).GetAttribute(std::wstring(L"path"));
            cursor = xmlNextElementSibling(cursor);
            const std::wstring remoteFile = remoteOf(entry.file);
            if (remoteFile.empty()) {
                // Nothing is sent for it: the connection stays in step.
                entry.settled = true;
                entry.failure = entry.file + L" cannot be placed under " + task->remotePath;
                continue;
            }
            const std::string lead = PathAndDirection(remoteFile, kServerReceivesWindowed);
            pipeline.lead = lead;
            PrepareUpload(entry.file, stream, &control.dataTimeout, pipeline);
            entry.opening = std::move(pipeline.prepared);
            // Kept only for the skip block: a window may hold thousands of
            // entries not yet confirmed.
            if (!entry.opening) entry.lead = lead;
            return &entry;
        }
        return nullptr;
    };
    // An entry whose announcement is out (or about to go in order): its
    // answer comes next after what is awaited already.
    const auto announcedNow = [&](Entry& entry) {
        announced.push_back(&entry);
        replies.emplace_back(Reply::kAnswer, &entry);
        opened = true;
    };
    // The bytes that announce entry, for a write with others; a file that
    // cannot be read is announced at once (after what was gathered).
    const auto announce = [&](Entry& entry, std::string& gathered) {
        if (entry.opening) {
            gathered += entry.opening->announcement;
            std::string().swap(entry.opening->announcement);
        } else {
            if (!gathered.empty()) SendBytes(gathered, 8);
            gathered.clear();
            pipeline.lead = std::move(entry.lead);
            AnnounceUpload(entry.file, stream, &control.dataTimeout, pipeline);
            entry.opening = std::move(pipeline.announced);
        }
        announcedNow(entry);
    };
    // A window is ended only where one was opened.
    const auto end = [&](std::string& gathered) {
        if (ended || !opened) return;
        std::string header, payload;
        EncodeFrame(L"", header, payload);
        gathered += header + payload;
        ended = true;
    };
    const auto settle = [&] {
        while (!entries.empty() && entries.front().settled) {
            if (!entries.front().failure.empty()) FailedFile(entries.front().failure);
            Increment(task->finishedCount);
            if (&entries.front() == begun) begun = nullptr;
            entries.pop_front();
        }
    };
    // The replies come in as few reads as they arrive in.
    ControlBlockReader reader(stream);
    const auto settleReply = [&](const ControlBlock& block) {
        const auto [reply, entry] = replies.front();
        replies.pop_front();
        if (reply == Reply::kAnswer) {
            entry->opening->answer = block;
            entry->opening->answered = true;
        } else {
            entry->settled = true;
            unconfirmed -= entry->bytes;
            budget.Confirmed(entry->bytes);
            // The file under way is whole (a later one has not begun).
            if (entry == begun) Store(task->progress, 100.0);
        }
    };
    const auto takeReply = [&] {
        ControlBlock block;
        if (!reader.Take(block, replies.size(), &control.dataTimeout)) throw RADOZEZ::SystemFailure();
        settleReply(block);
    };
    // Replies already here are taken at once: a file confirmed whole counts
    // at once, and a repeat after a cut does not send it again.
    const auto takeArrived = [&] {
        ControlBlock block;
        while (!replies.empty() && reader.TakeArrived(block, replies.size())) settleReply(block);
        settle();
    };
    try {
        std::string gathered;
        while (announced.size() < static_cast<size_t>(window) && !ended) {
            Entry* entry = makeNext();
            if (!entry) {
                end(gathered);
                break;
            }
            announce(*entry, gathered);
        }
        if (!gathered.empty()) SendBytes(gathered, 8);
        std::string().swap(gathered);  // a window's worth, not kept for single ones
        settle();
        while (!announced.empty()) {
            Entry* entry = announced.front();
            announced.pop_front();
            while (!entry->opening->answered) takeReply();
            // Bytes on their way are bounded too: what a cut or cancel
            // leaves unconfirmed stays within what the link confirms in
            // a short span.
            while (unconfirmed > budget.Bytes() && !replies.empty()) takeReply();
            takeArrived();
            CheckCancel(1);
            task->localPath = entry->file;
            const bool refused = entry->opening->answer.IsError();
            // The next announcement may leave with this file's last piece.
            Entry* next = ended ? nullptr : makeNext();
            if (next && next->opening) pipeline.prepared = next->opening;
            pipeline.announced = std::move(entry->opening);
            begun = entry;
            const int64_t doneBefore = Load(task->doneSize);
            std::wstring message;
            FileConversation conversation(entry->file, stream, 1, &task->progress,
                                          &control.dataTimeout, &message, task,
                                          control.sendRetryPause, &pipeline);
            const int result = conversation.Begin();
            const bool tookNext = next && next->opening && pipeline.announced == next->opening;
            pipeline.prepared.reset();
            pipeline.announced.reset();
            if (result == FileConversation::kAtLastByte) {
                replies.emplace_back(Reply::kFinal, entry);
                entry->bytes = Load(task->doneSize) - doneBefore;
                unconfirmed += entry->bytes;
            } else if (result == -1 && !refused) {
                // An offset this side cannot use: the server waits for bytes
                // that will not come, and the next announcement must not be
                // taken for them.
                SetErrorNumber(EPROTO);
                throw RADOZEZ::FailureWithText(message);
            } else {
                entry->settled = true;
                if (result == -1) entry->failure = message.empty() ? L"upload failed" : message;
            }
            if (tookNext) {
                std::string().swap(next->opening->announcement);
                announcedNow(*next);
                if (pipeline.brokenNumber != 0) {
                    // The announcement that went with the last piece broke.
                    SetErrorNumber(pipeline.brokenNumber);
                    if (pipeline.brokenStep != 0) throw StepFailure(pipeline.brokenStep);
                    throw RADOZEZ::SystemFailure();
                }
            }
            takeArrived();
            gathered.clear();
            if (!next)
                end(gathered);
            else if (!tookNext)
                announce(*next, gathered);
            if (!gathered.empty()) SendBytes(gathered, 8);
        }
        while (!replies.empty()) takeReply();
        settle();
    } catch (...) {
        // What the server confirmed before the break still counts. After a
        // cancel, or a local file that changed, the connection still works:
        // its end tells the server that no more comes, and the files whose
        // bytes are out are confirmed as they arrive (a file cut short stays
        // a partial for a resume).
        const std::exception_ptr broken = std::current_exception();
        try {
            if (CancelRequested() || pipeline.announcedFileChanged) {
                stream.close_writer();
                while (!replies.empty()) takeReply();
            }
        } catch (...) {
        }
        try {
            takeArrived();
        } catch (...) {
        }
        settle();
        std::rethrow_exception(broken);
    }
}

// The streamed download: requests stay ahead of the file being received,
// each naming the partial this side holds; the server answers each with
// the size, where its bytes start, and the bytes.
void Worker::StreamedDownload(const RADOZEZ::UQXmlNodeList& pending, const PathMapping& localOf,
                              bool greet) {
    struct Wanted {
        std::wstring remote;
        std::wstring local;
        std::wstring written;  // local, or its staging name
        bool absent;           // nothing was there to resume
    };
    // Each file is looked at when its request is made, so that the first
    // requests leave before the last file is looked at. A deque: the file
    // being received keeps its place while later ones are added.
    std::deque<Wanted> wanted;
    const int count = pending.GetCount();
    int looked = 0;
    const auto lookAtNext = [&] {
        while (looked < count) {
            std::wstring remoteFile = pending.GetItem(looked++).GetAttribute(std::wstring(L"path"));
            std::wstring localFile = localOf(remoteFile);
            if (localFile.empty()) {
                FailedFile(remoteFile + L" cannot be placed under " + task->localRoot);
                Increment(task->finishedCount);
                continue;
            }
            bool absent = false;
            std::wstring written = WritePath(localFile, &absent);
            wanted.push_back({std::move(remoteFile), std::move(localFile), std::move(written), absent});
            return true;
        }
        return false;
    };
    pipeline.streamed = true;
    int sendBuffer = kStreamedSendBuffer;
    ::setsockopt(stream.get_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    socklen_t granted = sizeof sendBuffer;
    if (::getsockopt(stream.get_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &granted) != 0) sendBuffer = 0;
    const size_t requestBytes = std::clamp(static_cast<size_t>(std::max(sendBuffer, 0)) / 8,
                                           kStreamedRequestBytes, kStreamedRequestBytesMost);
    size_t requested = 0;
    // The bytes of each request not answered yet, oldest first.
    std::deque<size_t> inFlight;
    size_t inFlightBytes = 0;
    // The next request, encoded, when it did not fit: its trailer is read once.
    std::string held;
    const auto request = [&](size_t upTo, std::string bytes = {}) {
        const size_t lead = bytes.size();
        for (; requested < upTo; ++requested) {
            if (held.empty()) {
                if (requested == wanted.size() && !lookAtNext()) break;
                const Wanted& next = wanted[requested];
                int64_t size = -1;
                int64_t partial = 0;
                if (!next.absent) PeekResumeTrailer(RADOZEZ::NativePath(next.written), size, partial);
                ControlBlock block;
                block.SetText(NumberPairText(size, partial));
                held = PathAndDirection(next.remote, kServerStreams);
                held.append(block.bytes, kControlBlockSize);
            }
            // One request always goes, however long its path.
            if (!inFlight.empty() && inFlightBytes + held.size() > requestBytes) break;
            inFlight.push_back(held.size());
            inFlightBytes += held.size();
            bytes += held;
            held.clear();
        }
        if (!bytes.empty()) SendBytes(bytes, lead > 0 ? 3 : 10);
    };
    const auto answered = [&] {
        inFlightBytes -= inFlight.front();
        inFlight.pop_front();
    };
    if (greet) {
        std::string header, payload;
        EncodeFrame(kDataGreeting, header, payload);
        request(kStreamedFirst, header + payload);
        request(kStreamedAhead);
        ReadGreeting();
        // The document promised the window: a greeting without it is not
        // the server that granted the port.
        if (window <= 0) {
            SetErrorNumber(EPROTO);
            throw StepFailure(5);
        }
    } else {
        request(kStreamedFirst);
        request(kStreamedAhead);
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        CheckCancel(0);
        task->localPath = wanted[i].local;
        std::wstring message;
        bool counted = false;
        // A small last piece is taken whole before it is written: the next
        // requests go out meanwhile.
        const auto requestNext = [&] {
            answered();
            counted = true;
            if (!CancelRequested()) request(i + 1 + kStreamedAhead);
        };
        const int result = FolderFile(wanted[i].written, 0, message, requestNext, &wanted[i].local);
        if (!counted) answered();
        if (result == -1) FailedFile(message);
        Increment(task->finishedCount);
        if (!CancelRequested()) request(i + 1 + kStreamedAhead);
    }
    // Files not asked for after a cancel.
    if (looked < count) CheckCancel(0);
}

unsigned Worker::Run() {
    RADOZEZ::ClearErrorNumbers();
    try {
        Open();
        if (!task->isFolder) {
            SingleFile();
        } else if (task->direction == 1) {
            Greet();
            FolderUpload();
        } else {
            FolderDownload();
        }
        if (task->isFolder) Finish(task, 1);
        stream.close();
        return 0;
    } catch (...) {
        // The one place where a failure becomes the record's text and code.
        Failure failure = RADOZEZ::RaisedFailure();
        if (failure.kind == Failure::Kind::kOther)
            failure.text = RADOZEZ::SystemErrorText(failure.number);
        if (failure.step != 0) {
            failure.text = L"work thread catch an within error. \n" +
                           RADOZEZ::SystemErrorText(failure.number) + L"(server:" + addressText +
                           L",errno:" + NumberToWString(failure.number) + L")" + L",\nstep:" +
                           NumberToWString(failure.step);
        }
        task->errorText = std::move(failure.text);
        Finish(task, failure.number != 0 ? failure.number : -1);
        stream.close_writer();
        stream.close();
        return static_cast<unsigned>(-1);
    }
}

}  // namespace

unsigned WorkThreadBody(CLSS* task, const TaskControl& control,
                        std::unique_ptr<RADOZEZ::UQXmlDocument> folder) {
    Worker worker(task, control, std::move(folder));
    return worker.Run();
}

}  // namespace VELK
