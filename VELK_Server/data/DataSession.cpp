#include "data/DataSession.h"

#include <ace/Time_Value.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>

#include "Log.h"
#include "command/CommandSession.h"
#include "platform/CharacterSets.h"
#include "platform/SocketIo.h"
#include "platform/UniqueFd.h"
#include "platform/ZeroCopy.h"
#include "protocol/DataProtocol.h"
#include "sessions/SocketFrames.h"
#include "storage/FileOps.h"
#include "storage/UploadPartial.h"

namespace VELK_Server {

namespace {

// Path and direction frames are short texts.
constexpr int64_t kMaxDataFrame = 64 * 1024;
std::string Number(int64_t value) { return std::to_string(value); }

// An upload announced and answered, waiting for its bytes.
struct AcceptedUpload {
    RemotePath path;
    std::unique_ptr<UploadPartial> partial;
    int64_t size = 0;
    int64_t offset = 0;
    bool data = false;  // its bytes and a final block follow
};

// One file's size block and its answer (the offset, a refusal, the echo of
// a skip). Inside a window the answer waits with the reader's deferred bytes
// (they go before the reader waits), so that answers to announcements that
// came together leave together. eagerBytes: the file was announced with its
// bytes behind (at most that many, from 0): its partial starts again
// whatever it held, and a refused file's bytes are read and dropped. False
// when the connection is out of step and must close.
bool AcceptUpload(ServerContext& context, SocketReader& reader, const RemotePath& path,
                  const PartialOwner& owner, std::string refusal, uint64_t id,
                  AcceptedUpload& accepted, bool inWindow, int64_t eagerBytes = 0) {
    const int io = context.config.ioTimeout;
    const auto answer = [&](const VELK::ControlBlock& block) {
        if (!inWindow) return reader.SendBlockAfterDeferred(block, io);
        reader.Defer(block.bytes, VELK::kControlBlockSize);
        return true;
    };
    VELK::ControlBlock block;
    if (!ReceiveBlock(reader, block, io)) return false;
    if (block.IsError()) {
        // The client gives this file up; it waits for one block back.
        VLOG(kInfo, "data#" << id << " client skipped upload of " << Printable(path.text) << ": "
                            << Printable(block.ErrorMessage()));
        return answer(block);
    }
    const int64_t size = block.Number();
    const bool eager = eagerBytes > 0;
    if (eager && (size < 0 || size > eagerBytes)) {
        // Bytes of an unknown count follow: the stream cannot stay in step.
        VLOG(kWarn, "data#" << id << " size " << Printable(block.Text(), 64)
                            << " with bytes behind, beyond the " << eagerBytes << " offered; closing");
        return false;
    }
    if (refusal.empty() && size < 0) refusal = "invalid file size " + Printable(block.Text(), 64);
    auto owned = std::make_unique<UploadPartial>(context.reservations);
    UploadPartial& partial = *owned;
    if (refusal.empty()) {
        StorageError failed = partial.Open(path, size, owner, !eager);
        if (!failed && size == 0) failed = partial.Commit();
        if (failed) refusal = AnswerText(failed);
    }
    if (!refusal.empty()) {
        context.metrics.Refused(Refusal::kTransfer);
        VLOG(kWarn, "data#" << id << " upload refused: " << Printable(refusal));
        block.SetText(RefusalBlockText(refusal));
        if (!answer(block)) return false;
        // The bytes already on their way are not this file's any more.
        return !eager || SkipFramePayload(reader, size, io) == FrameResult::kOk;
    }
    const int64_t offset = partial.held();
    block.SetText(Number(offset));
    if (!answer(block)) return false;
    if (size == 0) {
        ++context.metrics.filesReceived;
        VLOG(kInfo, "data#" << id << " received " << Printable(path.text) << " (empty)");
        return true;
    }
    accepted.path = path;
    accepted.partial = std::move(owned);
    accepted.size = size;
    accepted.offset = offset;
    accepted.data = true;
    return true;
}

// The bytes of an accepted upload, its commit and its final block (deferred
// until the next answer or wait). False when the connection must close.
bool ReceiveUploadData(ServerContext& context, SocketReader& reader, AcceptedUpload& accepted,
                       char* buffer, uint64_t id) {
    const int fd = reader.fd();
    const int io = context.config.ioTimeout;
    const RemotePath& path = accepted.path;
    UploadPartial& partial = *accepted.partial;
    const int64_t size = accepted.size;
    const int64_t offset = accepted.offset;
    std::string why;
    const ACE_Time_Value timeout(io, 0);
    // The data goes from the socket into the partial through a pipe
    // (splice), block by block, so that the record follows each block.
    RADOZEZ::SocketToFile receiver;
    int64_t remaining = size - offset;
    {
        // A whole block within the time-out, however it trickles in (one scope
        // renewed per block: a deadline that only moves later costs no wake-up).
        SocketReader::Within whole(reader, io);
        for (bool first = true; remaining > 0; first = false) {
            if (!first) whole.Renew(io);
            const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, VELK::kBlockSize));
            partial.Prepare(want);
            // Bytes the reader already holds come first (a client that did not
            // wait for the offset); the rest goes straight into the file.
            const size_t early = reader.Take(buffer, want);
            context.metrics.bytesReceived.fetch_add(early, std::memory_order_relaxed);
            if (early > 0) {
                if (const StorageError failed = partial.Append(buffer, early)) {
                    VLOG(kError, "data#" << id << " cannot write " << Printable(AnswerText(failed)));
                    return false;
                }
            }
            auto result = RADOZEZ::SocketToFile::Result::kDone;
            if (early < want) {
                int64_t at = partial.held();
                size_t got = 0;
                size_t written = 0;
                result = receiver.Receive(fd, partial.Handle(), &at, want - early, &timeout, buffer,
                                          VELK::kBlockSize, &got, &written);
                partial.Appended(written);
                context.metrics.bytesReceived.fetch_add(got, std::memory_order_relaxed);
            }
            if (result == RADOZEZ::SocketToFile::Result::kWriteFailed) {
                VLOG(kError, "data#" << id << " cannot write "
                                     << Printable(AnswerText(StorageError::Failed(path, errno))));
                return false;
            }
            if (result != RADOZEZ::SocketToFile::Result::kDone) {
                partial.SaveRecord();
                VLOG(kInfo, "data#" << id << " upload of " << Printable(path.text)
                                    << " interrupted; holding " << partial.held() << " of " << size
                                    << " bytes for a resume");
                return false;
            }
            remaining -= static_cast<int64_t>(want);
            // After the last block the commit follows at once (and a failed
            // commit records what is held when the partial closes).
            if (remaining > 0) partial.SaveRecord();
        }
    }
    if (const StorageError failed = partial.Commit()) {
        VLOG(kError, "data#" << id << " cannot finish " << Printable(AnswerText(failed)));
        return false;
    }
    ++context.metrics.filesReceived;
    VLOG(kInfo, "data#" << id << " received " << Printable(path.text) << " (" << size
                        << " bytes, from " << offset << ")");
    // The final block goes out with the next file's offset when the client
    // has already asked for that file, else before the next wait.
    VELK::ControlBlock block;
    block.SetText(Number(size));
    reader.Defer(block.bytes, VELK::kControlBlockSize);
    return true;
}

// One file the client uploads. False when the connection is out of step
// and must close.
bool ReceiveFile(ServerContext& context, SocketReader& reader, const RemotePath& path,
                 const PartialOwner& owner, std::string refusal, char* buffer, uint64_t id,
                 std::unique_ptr<UploadPartial>& finished, int64_t eagerBytes = 0) {
    AcceptedUpload accepted;
    if (!AcceptUpload(context, reader, path, owner, std::move(refusal), id, accepted, false, eagerBytes))
        return false;
    // While the client turns round, the file before lets go of its handles.
    finished.reset();
    if (!accepted.data) return true;
    if (!ReceiveUploadData(context, reader, accepted, buffer, id)) return false;
    finished = std::move(accepted.partial);
    return true;
}

// A file to send, open with its status, or the refusal.
struct FileToSend {
    RADOZEZ::UniqueFd fd;
    struct stat status {};
};

void OpenToSend(const RemotePath& path, std::string& refusal, FileToSend& file) {
    if (!refusal.empty()) return;
    StorageError failed;
    file.fd = OpenRegularForReading(path, failed, &file.status);
    if (failed) refusal = AnswerText(failed);
}

// Bytes offset to size of an open file. False when the connection must close.
bool SendFileBytes(ServerContext& context, SocketReader& reader, const RemotePath& path,
                   int file, int64_t offset, int64_t size, char* buffer, uint64_t id) {
    const int io = context.config.ioTimeout;
    const ACE_Time_Value timeout(io, 0);
    int64_t position = offset;
    // A whole block within the time-out, however slowly it is read (one
    // scope renewed per block, as for an upload).
    SocketReader::Within whole(reader, io);
    for (bool first = true; position < size; first = false) {
        if (!first) whole.Renew(io);
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(size - position, VELK::kBlockSize));
        // From the page cache into the socket (sendfile).
        const ssize_t result =
            RADOZEZ::SendFileAll(reader.fd(), file, position, want, &timeout, buffer,
                                 VELK::kBlockSize);
        if (result > 0)
            context.metrics.bytesSent.fetch_add(static_cast<uint64_t>(result),
                                                std::memory_order_relaxed);
        if (result == 0) {
            // Announced bytes that no longer exist: the stream cannot stay
            // in step.
            VLOG(kWarn, "data#" << id << " " << Printable(path.text)
                                << " shrank while being sent; closing");
            return false;
        }
        if (result != static_cast<ssize_t>(want)) {
            VLOG(kInfo, "data#" << id << " download of " << Printable(path.text)
                                << " interrupted at " << position << " of " << size);
            return false;
        }
        position += static_cast<int64_t>(want);
    }
    return true;
}

void LogSent(ServerContext& context, const RemotePath& path, int64_t size, int64_t offset,
             uint64_t id) {
    ++context.metrics.filesSent;
    if (size == 0) {
        VLOG(kInfo, "data#" << id << " sent " << Printable(path.text) << " (empty)");
    } else {
        VLOG(kInfo, "data#" << id << " sent " << Printable(path.text) << " (" << size
                            << " bytes, from " << offset << ")");
    }
}

void LogDownloadRefused(ServerContext& context, const std::string& refusal, uint64_t id) {
    context.metrics.Refused(Refusal::kTransfer);
    VLOG(kWarn, "data#" << id << " download refused: " << Printable(refusal));
}

// One file the client downloads. False when the connection must close.
bool SendFile(ServerContext& context, SocketReader& reader, const RemotePath& path,
              std::string refusal, char* buffer, uint64_t id) {
    const int fd = reader.fd();
    const int io = context.config.ioTimeout;
    if (!reader.FlushDeferred(io)) return false;
    FileToSend file;
    OpenToSend(path, refusal, file);
    VELK::ControlBlock reply;
    if (!refusal.empty()) {
        LogDownloadRefused(context, refusal, id);
        // The client answers a refusal with the same block.
        return SendBlockText(fd, RefusalBlockText(refusal), io) && ReceiveBlock(reader, reply, io);
    }
    // The size as the open found it.
    const int64_t size = file.status.st_size;
    if (!SendBlockText(fd, Number(size), io) || !ReceiveBlock(reader, reply, io)) return false;
    if (reply.IsError()) {
        VLOG(kInfo, "data#" << id << " client skipped download of " << Printable(path.text)
                            << ": " << Printable(reply.ErrorMessage()));
        return true;
    }
    const int64_t offset = reply.Number();
    if (offset < 0 || offset > size) {
        VLOG(kWarn, "data#" << id << " impossible offset " << Printable(reply.Text(), 64)
                            << " for " << Printable(path.text) << " of " << size
                            << " bytes; closing");
        return false;
    }
    if (size > 0) {
        if (!SendFileBytes(context, reader, path, file.fd.get(), offset, size, buffer, id)) return false;
        if (!ReceiveBlock(reader, reply, io)) return false;
    }
    LogSent(context, path, size, offset, id);
    return true;
}

// One file of a streamed folder download: the client's block names the
// partial it holds ("size held", from its trailer); the answer is "size
// start" or a refusal, then the bytes from start, with nothing awaited.
bool StreamFile(ServerContext& context, SocketReader& reader, const RemotePath& path,
                std::string refusal, char* buffer, uint64_t id) {
    const int io = context.config.ioTimeout;
    VELK::ControlBlock request;
    if (!ReceiveBlock(reader, request, io)) return false;
    int64_t partialSize = 0;
    int64_t partialHeld = 0;
    if (!VELK::ParseNumberPair(request.Text(), partialSize, partialHeld)) {
        VLOG(kWarn, "data#" << id << " broken streamed request " << Printable(request.Text(), 64)
                            << "; closing");
        return false;
    }
    FileToSend file;
    OpenToSend(path, refusal, file);
    VELK::ControlBlock answer;
    if (!refusal.empty()) {
        LogDownloadRefused(context, refusal, id);
        answer.SetText(RefusalBlockText(refusal));
        return reader.SendBlockAfterDeferred(answer, io);
    }
    const int64_t size = file.status.st_size;
    const int64_t start = VELK::StreamStart(size, partialSize, partialHeld);
    answer.SetText(VELK::NumberPairText(size, start));
    if (!reader.SendBlockAfterDeferred(answer, io)) return false;
    if (!SendFileBytes(context, reader, path, file.fd.get(), start, size, buffer, id)) return false;
    LogSent(context, path, size, start, id);
    return true;
}

// What a file's path and direction frames ask for.
enum class Exchange { kReceive, kSend, kReceiveWindowed, kStream, kReceiveEager };
enum class Request { kFile, kEnd, kWindowEnd, kBroken };

// The next file's path and direction frames, checked against the grant
// (refusal says why the file is refused). Inside a window an empty path
// frame ends the announcements; the window's directions count only where
// the window was offered, bytes behind an announcement only where the
// grant offered them.
Request ReadRequest(ServerContext& context, SocketReader& reader, const Grant& grant, uint64_t id,
                    bool windowOffered, bool inWindow, Exchange& exchange, RemotePath& path,
                    std::string& refusal) {
    const int io = context.config.ioTimeout;
    std::wstring pathText;
    std::wstring directionText;
    const FrameResult first = ReceiveFrame(reader, pathText, io, kMaxDataFrame);
    if (first == FrameResult::kClosed) return Request::kEnd;  // the client's orderly end
    if (first == FrameResult::kOk && inWindow && pathText.empty()) return Request::kWindowEnd;
    if (first != FrameResult::kOk ||
        ReceiveFrame(reader, directionText, io, kMaxDataFrame) != FrameResult::kOk) {
        VLOG(kWarn, "data#" << id << " broken path or direction frame; closing");
        return Request::kBroken;
    }
    if (directionText == VELK::kServerReceives) {
        exchange = Exchange::kReceive;
    } else if (directionText == VELK::kServerSends) {
        exchange = Exchange::kSend;
    } else if (windowOffered && directionText == VELK::kServerReceivesWindowed) {
        exchange = Exchange::kReceiveWindowed;
    } else if (windowOffered && directionText == VELK::kServerStreams) {
        exchange = Exchange::kStream;
    } else if (grant.eagerBytes > 0 && !inWindow && directionText == VELK::kServerReceivesEager) {
        exchange = Exchange::kReceiveEager;
    } else {
        VLOG(kWarn, "data#" << id << " unknown direction " << Printable(directionText, 32)
                            << "; closing");
        return Request::kBroken;
    }
    const Direction direction = exchange == Exchange::kReceive ||
                                        exchange == Exchange::kReceiveWindowed ||
                                        exchange == Exchange::kReceiveEager
                                    ? Direction::kServerReceives
                                    : Direction::kServerSends;
    if (!ParseRemotePath(context.disks, pathText, path, refusal)) {
        refusal = RADOZEZ::WideToUtf8(pathText) + ": " + refusal;
    } else if (!GrantAllows(grant, path, direction, refusal)) {
        VLOG(kWarn, "data#" << id << " user " << Printable(grant.user) << ": "
                            << Printable(refusal));
    } else if (direction == Direction::kServerReceives) {
        CheckNewPath(path, refusal);
    }
    return Request::kFile;
}

// A windowed folder upload, from its first announcement: the client keeps
// `window` announcements ahead of the file whose bytes it sends, each
// answered at once, and after each file's bytes (or in their place, for a
// file that sends none) one more announcement or the empty path frame that
// ends them. False when the connection is out of step.
bool ReceiveWindow(ServerContext& context, SocketReader& reader, const Grant& grant,
                   const PartialOwner& owner, const RemotePath& firstPath,
                   std::string firstRefusal, size_t window, char* buffer, uint64_t id,
                   int& files) {
    std::deque<AcceptedUpload> pending;
    const auto accept = [&](const RemotePath& path, std::string refusal) {
        pending.emplace_back();
        return AcceptUpload(context, reader, path, owner, std::move(refusal), id, pending.back(),
                            true);
    };
    if (!accept(firstPath, std::move(firstRefusal))) return false;
    bool ended = false;
    for (;;) {
        while (!ended && pending.size() < window) {
            Exchange exchange = Exchange::kReceive;
            RemotePath path;
            std::string refusal;
            switch (ReadRequest(context, reader, grant, id, true, true, exchange, path, refusal)) {
                case Request::kWindowEnd:
                    ended = true;
                    break;
                case Request::kFile:
                    if (exchange != Exchange::kReceiveWindowed) {
                        VLOG(kWarn, "data#" << id << " another exchange inside a window; closing");
                        return false;
                    }
                    if (!accept(path, std::move(refusal))) return false;
                    break;
                case Request::kEnd:
                    VLOG(kInfo, "data#" << id << " client left inside a window");
                    return false;
                case Request::kBroken:
                    return false;
            }
        }
        if (pending.empty()) return true;
        AcceptedUpload& front = pending.front();
        // The answers and final blocks before go out first where the bytes
        // are read past the reader, which would not send them before it
        // waits; bytes it holds whole are taken without a wait.
        const bool inHand = reader.Buffered() >= static_cast<size_t>(front.size - front.offset);
        if (front.data && ((!inHand && !reader.FlushDeferred(context.config.ioTimeout)) ||
                           !ReceiveUploadData(context, reader, front, buffer, id)))
            return false;
        pending.pop_front();
        ++files;
    }
}

}  // namespace

void RunDataSession(ServerContext& context, int fd, const Grant& grant, uint64_t id) {
    const int io = context.config.ioTimeout;
    SocketReader reader(fd, &context.sessions);
    // Folder grants offer the window; a library that does not know it reads "OK".
    // An upload's window holds its announcements' partials open, so it takes
    // its share of the server's pool and is offered what it got; a
    // download's requests hold nothing while they wait.
    WindowSlots::Hold slots;
    size_t window = 0;
    if (grant.folder)
        window = grant.direction == Direction::kServerReceives
                     ? context.windowSlots.TakeShare(VELK::kMaxFolderWindow, VELK::kFolderWindow, slots)
                     : VELK::kFolderWindow;
    const bool windowOffered = window > 0;
    if (!SendFrame(fd,
                   windowOffered ? VELK::GreetingWithWindow(static_cast<int>(window))
                                 : std::wstring(VELK::kGreetingAccepted),
                   io))
        return;
    std::unique_ptr<char[]> buffer(new char[VELK::kBlockSize]);
    // A committed upload, closed once the next answer is out.
    std::unique_ptr<UploadPartial> finished;
    const PartialOwner owner = PartialOwner::Of(grant.user, grant.session);
    int files = 0;
    while (!context.stopping.load()) {
        Exchange exchange = Exchange::kReceive;
        RemotePath path;
        std::string refusal;
        const Request request = ReadRequest(context, reader, grant, id, windowOffered, false,
                                            exchange, path, refusal);
        if (request != Request::kFile) break;
        if (exchange != Exchange::kReceive && exchange != Exchange::kReceiveEager) finished.reset();
        bool inStep = false;
        switch (exchange) {
            case Exchange::kReceive:
                inStep = ReceiveFile(context, reader, path, owner, refusal, buffer.get(), id,
                                     finished);
                break;
            case Exchange::kReceiveEager:
                inStep = ReceiveFile(context, reader, path, owner, refusal, buffer.get(), id,
                                     finished, grant.eagerBytes);
                break;
            case Exchange::kSend:
                inStep = SendFile(context, reader, path, refusal, buffer.get(), id);
                break;
            case Exchange::kReceiveWindowed:
                inStep = ReceiveWindow(context, reader, grant, owner, path, refusal, window,
                                       buffer.get(), id, files);
                break;
            case Exchange::kStream:
                inStep = StreamFile(context, reader, path, refusal, buffer.get(), id);
                break;
        }
        if (!inStep) break;
        if (exchange != Exchange::kReceiveWindowed) ++files;
    }
    reader.FlushDeferred(io);
    VLOG(kDebug, "data#" << id << " ended after " << files << " files");
}

}  // namespace VELK_Server
