#include "data/DataSession.h"

#include <ace/Time_Value.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// One file the client uploads. False when the connection is out of step
// and must close.
bool ReceiveFile(ServerContext& context, SocketReader& reader, const RemotePath& path,
                 const PartialOwner& owner, std::string refusal, char* buffer, uint64_t id,
                 std::unique_ptr<UploadPartial>& finished) {
    const int fd = reader.fd();
    const int io = context.config.ioTimeout;
    VELK::ControlBlock block;
    if (!ReceiveBlock(reader, block, io)) return false;
    if (block.IsError()) {
        // The client gives this file up; it waits for one block back.
        VLOG(kInfo, "data#" << id << " client skipped upload of " << Printable(path.text) << ": "
                            << Printable(block.ErrorMessage()));
        return reader.SendBlockAfterDeferred(block, io);
    }
    const int64_t size = block.Number();
    if (refusal.empty() && size < 0) refusal = "invalid file size " + Printable(block.Text(), 64);
    auto owned = std::make_unique<UploadPartial>(context.reservations);
    UploadPartial& partial = *owned;
    if (refusal.empty()) {
        StorageError failed = partial.Open(path, size, owner);
        if (!failed && size == 0) failed = partial.Commit();
        if (failed) refusal = AnswerText(failed);
    }
    if (!refusal.empty()) {
        context.metrics.Refused(Refusal::kTransfer);
        VLOG(kWarn, "data#" << id << " upload refused: " << Printable(refusal));
        block.SetText(RefusalBlockText(refusal));
        return reader.SendBlockAfterDeferred(block, io);
    }
    const int64_t offset = partial.held();
    block.SetText(Number(offset));
    if (!reader.SendBlockAfterDeferred(block, io)) return false;
    // While the client turns round, the file before lets go of its handles.
    finished.reset();
    if (size == 0) {
        ++context.metrics.filesReceived;
        VLOG(kInfo, "data#" << id << " received " << Printable(path.text) << " (empty)");
        return true;
    }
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
    block.SetText(Number(size));
    reader.Defer(block.bytes, VELK::kControlBlockSize);
    finished = std::move(owned);
    return true;
}

// One file the client downloads. False when the connection must close.
bool SendFile(ServerContext& context, SocketReader& reader, const RemotePath& path,
              std::string refusal, char* buffer, uint64_t id) {
    const int fd = reader.fd();
    const int io = context.config.ioTimeout;
    if (!reader.FlushDeferred(io)) return false;
    RADOZEZ::UniqueFd file;
    struct stat status {};
    if (refusal.empty()) {
        StorageError failed;
        file = OpenRegularForReading(path, failed, &status);
        if (failed) refusal = AnswerText(failed);
    }
    VELK::ControlBlock reply;
    if (!refusal.empty()) {
        context.metrics.Refused(Refusal::kTransfer);
        VLOG(kWarn, "data#" << id << " download refused: " << Printable(refusal));
        // The client answers a refusal with the same block.
        return SendBlockText(fd, RefusalBlockText(refusal), io) && ReceiveBlock(reader, reply, io);
    }
    // The size as the open found it.
    const int64_t size = status.st_size;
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
    if (size == 0) {
        ++context.metrics.filesSent;
        VLOG(kInfo, "data#" << id << " sent " << Printable(path.text) << " (empty)");
        return true;
    }
    const ACE_Time_Value timeout(io, 0);
    int64_t position = offset;
    {
        // A whole block within the time-out, however slowly it is read (one
        // scope renewed per block, as for an upload).
        SocketReader::Within whole(reader, io);
        for (bool first = true; position < size; first = false) {
            if (!first) whole.Renew(io);
            const size_t want =
                static_cast<size_t>(std::min<int64_t>(size - position, VELK::kBlockSize));
            // From the page cache into the socket (sendfile).
            const ssize_t result =
                RADOZEZ::SendFileAll(fd, file.get(), position, want, &timeout, buffer, VELK::kBlockSize);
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
    }
    if (!ReceiveBlock(reader, reply, io)) return false;
    ++context.metrics.filesSent;
    VLOG(kInfo, "data#" << id << " sent " << Printable(path.text) << " (" << size
                        << " bytes, from " << offset << ")");
    return true;
}

}  // namespace

void RunDataSession(ServerContext& context, int fd, const Grant& grant, uint64_t id) {
    const int io = context.config.ioTimeout;
    SocketReader reader(fd, &context.sessions);
    if (!SendFrame(fd, VELK::kGreetingAccepted, io)) return;
    std::unique_ptr<char[]> buffer(new char[VELK::kBlockSize]);
    // A committed upload, closed once the next answer is out.
    std::unique_ptr<UploadPartial> finished;
    const PartialOwner owner = PartialOwner::Of(grant.user, grant.session);
    int files = 0;
    while (!context.stopping.load()) {
        std::wstring pathText;
        std::wstring directionText;
        const FrameResult first = ReceiveFrame(reader, pathText, io, kMaxDataFrame);
        if (first == FrameResult::kClosed) break;  // the client's orderly end
        if (first != FrameResult::kOk ||
            ReceiveFrame(reader, directionText, io, kMaxDataFrame) != FrameResult::kOk) {
            VLOG(kWarn, "data#" << id << " broken path or direction frame; closing");
            break;
        }
        Direction direction;
        if (directionText == VELK::kServerReceives) {
            direction = Direction::kServerReceives;
        } else if (directionText == VELK::kServerSends) {
            direction = Direction::kServerSends;
        } else {
            VLOG(kWarn, "data#" << id << " unknown direction " << Printable(directionText, 32)
                                << "; closing");
            break;
        }
        RemotePath path;
        std::string refusal;
        if (!ParseRemotePath(context.disks, pathText, path, refusal)) {
            refusal = RADOZEZ::WideToUtf8(pathText) + ": " + refusal;
        } else if (!GrantAllows(grant, path, direction, refusal)) {
            VLOG(kWarn, "data#" << id << " user " << Printable(grant.user) << ": "
                                << Printable(refusal));
        }
        if (refusal.empty() && direction == Direction::kServerReceives) CheckNewPath(path, refusal);
        if (direction == Direction::kServerSends) finished.reset();
        const bool inStep =
            direction == Direction::kServerReceives
                ? ReceiveFile(context, reader, path, owner, refusal, buffer.get(), id, finished)
                : SendFile(context, reader, path, refusal, buffer.get(), id);
        if (!inStep) break;
        ++files;
    }
    reader.FlushDeferred(io);
    VLOG(kDebug, "data#" << id << " ended after " << files << " files");
}

}  // namespace VELK_Server
