// The download half of the file stream: the size block, the resume offset
// from the local trailer, the pieces, the cut and the acknowledgement.
#include <ace/SOCK_Stream.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "platform/SocketIo.h"
#include "transfer/ControlBlockSocket.h"
#include "transfer/FileTransfer.h"
#include "transfer/ResumeTrailerFile.h"

namespace VELK {
namespace file_stream {

// A refused download removes the local file only when this attempt created
// it or it is a partial download; a complete file that was there stays.
void FileTransfer::DiscardRefusedDownload() {
    if (!open) return;
    if (created || HoldsResumeTrailer(file)) {
        file.remove();
        open = false;
    } else {
        CloseFile();
    }
}

// Gives a download up after an open failure; the outcome of this exchange
// does not matter.
void FileTransfer::SkipDownload() {
    ControlBlock ignored;
    RecvControlBlock(stream, ignored, timeout);
    ControlBlock skip;
    skip.SetText(kSkipProcess);
    SendControlBlock(stream, skip, timeout);
}

// A piece goes from the socket into the file at its position (splice
// through a pipe). False for a failed receive (the error number set); a
// failed write throws the system's description.
bool FileTransfer::ReceiveIntoFile(size_t count) {
    if (done >= aheadFrom) ahead.Prepare(file.get_handle(), done, count, size);
    size_t received = 0;
    size_t written = 0;
    switch (receiver.Receive(stream.get_handle(), file.get_handle(), nullptr, count, timeout,
                             block, kBlockSize, &received, &written)) {
        case RADOZEZ::SocketToFile::Result::kDone:
            return true;
        case RADOZEZ::SocketToFile::Result::kPeerClosed:
            SetErrorNumber(ECONNRESET);
            return false;
        case RADOZEZ::SocketToFile::Result::kReceiveFailed:
            return false;
        case RADOZEZ::SocketToFile::Result::kWriteFailed:
            break;
    }
    ThrowSystemDescription();
}

// Bytes that have no file to go to, read and dropped so that the stream
// stays in step.
void FileTransfer::DiscardIncoming(int64_t count) {
    while (count > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count, kBlock));
        const ssize_t got = RADOZEZ::RecvAll(stream.get_handle(), block, want, timeout);
        if (got == 0) SetErrorNumber(ECONNRESET);
        if (got != static_cast<ssize_t>(want)) ThrowSystemDescription();
        count -= static_cast<int64_t>(want);
    }
}

// The server's answer ("size start", or a refusal) and the bytes from
// start, none of them awaiting anything from this side.
int FileTransfer::BeginStreamedDownload() {
    const bool opened = OpenForDownload();
    const int32_t openNumber = opened ? 0 : CurrentErrorNumber();
    AcquireBlock();
    if (!RecvControlBlock(stream, control, timeout)) ThrowSystemDescription();
    if (control.IsError()) {
        *errorText = RADOZEZ::MultiByteToWString(control.ErrorMessage());
        ReleaseBlock();
        DiscardRefusedDownload();
        ClearErrorNumbers();
        return -1;
    }
    int64_t start = 0;
    if (!ParseNumberPair(control.Text(), size, start) || size < 0 || start < 0 || start > size) {
        SetErrorNumber(EPROTO);
        ThrowNarrow("the server's answer to a streamed download is not a size and a start");
    }
    if (!opened) {
        DiscardIncoming(size - start);
        *errorText = localPath + L" create failed. " + SystemErrorText(openNumber);
        SetErrorNumber(openNumber);
        return -1;
    }
    int64_t held = 0;
    if (!created) ReadResumeTrailer(file, size, held);
    if (start != 0 && start != held) {
        // The local partial changed after the request named it: its bytes
        // and the server's would not make one file.
        DiscardIncoming(size - start);
        *errorText = localPath + L" changed while its download was under way.";
        CloseFile();
        ReleaseBlock();
        ClearErrorNumbers();
        return -1;
    }
    if (held != start && file.seek(0, SEEK_SET) < 0) {
        SetErrorNumber(errno);
        ThrowSystemDescription();
    }
    return ReceiveFrom(start);
}

int FileTransfer::BeginDownload() {
    if (pipeline && pipeline->streamed) return BeginStreamedDownload();
    if (!OpenForDownload()) {
        const int32_t number = CurrentErrorNumber();
        *errorText = localPath + L" create failed. " + SystemErrorText(number);
        SkipDownload();
        SetErrorNumber(number);
        return -1;
    }
    AcquireBlock();

    if (!RecvControlBlock(stream, control, timeout)) ThrowSystemDescription();
    if (control.IsError()) {
        SendControlBlock(stream, control, timeout);  // the same bytes back; a failure is ignored
        *errorText = RADOZEZ::MultiByteToWString(control.ErrorMessage());
        ReleaseBlock();
        DiscardRefusedDownload();
        ClearErrorNumbers();
        return -1;
    }
    size = control.Number();
    if (size < 0) {
        *errorText =
            L"LoadFileEx function detected target file length less zero,must be recvive an "
            L"invalidate file length.";
        ReleaseBlock();
        DiscardRefusedDownload();
        ControlBlock skip;
        skip.SetText(kSkipNegativeSize);
        SendControlBlock(stream, skip, timeout);
        ClearErrorNumbers();
        return -1;
    }

    int64_t offset = 0;
    // A file this attempt created is empty: it holds no trailer.
    if (!created) ReadResumeTrailer(file, size, offset);
    control.SetNumber(offset);
    if (!SendControlBlock(stream, control, timeout)) ThrowSystemDescription();
    return ReceiveFrom(offset);
}

// The file's bytes from offset, up to its last piece.
int FileTransfer::ReceiveFrom(int64_t offset) {
    if (task && !task->isFolder) Store(task->totalSize, size);

    if (size == 0) {
        ReleaseBlock();
        // An empty remote file leaves an empty local file, not old content.
        if (file.truncate(0) != 0) {
            const int32_t number = errno;
            *errorText = SystemErrorText(number);
            CloseFile();
            SetErrorNumber(number);
            return -1;
        }
        CloseFile();
        SetProgress(100.0);
        return 0;
    }

    const int64_t remaining = size - offset;
    const int64_t rest = remaining % kBlock;
    pieces = remaining / kBlock + (rest != 0 ? 1 : 0);
    if (task) Add(task->doneSize, offset);
    done = offset;
    // Blocks are allocated ahead only where the file holds nothing to
    // keep: all of a file this attempt created, what follows the held part
    // of a partial download; an older file's bytes are overwritten in place.
    aheadFrom = created || offset > 0 ? offset
                : openedKnown         ? std::max<int64_t>(offset, opened.st_size)
                                      : size;
    for (int64_t piece = 0; piece + 1 < pieces; ++piece) {
        if (!ReceiveIntoFile(kBlockSize)) ThrowNarrow("connection aborted");
        done += kBlock;
        WriteResumeTrailer(file, size, done);
        Report(done, size);
        if (task) Add(task->doneSize, kBlock);
        if (CancelRequested()) ThrowCancelled("download task detected cancel request.");
    }
    last = rest != 0 ? rest : kBlock;
    if (pipeline && last <= kEarlyAcknowledgedPiece) {
        // A folder task's next request need not wait for this piece to
        // reach the disk: the piece is taken whole and its acknowledgement
        // left in pipeline->trailing; the caller may send it with the next
        // file's frames before Finish writes the piece.
        const ssize_t got =
            RADOZEZ::RecvAll(stream.get_handle(), block, static_cast<size_t>(last), timeout);
        if (got == 0) SetErrorNumber(ECONNRESET);
        if (got != last) ThrowSystemDescription();
        if (!pipeline->streamed) pipeline->trailing.assign(control.bytes, kControlBlockSize);
        heldBack = true;
        return kAtLastByte;
    }
    if (!ReceiveIntoFile(static_cast<size_t>(last))) ThrowSystemDescription();
    return FinishDownload();
}

int FileTransfer::FinishDownload() {
    bool acknowledged = false;
    if (heldBack) {
        acknowledged = pipeline->trailing.empty();
        heldBack = false;
        if (file.send_n(block, static_cast<size_t>(last)) != last) {
            SetErrorNumber(errno);
            ThrowSystemDescription();
        }
    }
    done += last;
    Report(done, size);
    if (task) Add(task->doneSize, last);

    // The cut removes the trailer. If it fails the file fails, keeping the
    // trailer for a later resume; the acknowledgement still goes out so the
    // connection stays in step.
    // A file this attempt created and filled in one piece holds exactly the
    // data: no trailer was written, nothing older is there to cut.
    int32_t cutFailure = 0;
    if (!(created && pieces == 1) && file.truncate(static_cast<ACE_OFF_T>(size)) != 0)
        cutFailure = errno ? errno : EIO;
    // The final acknowledgement: the buffer still holds the offset text.
    if (pipeline) {
        if (!acknowledged && !pipeline->streamed)
            pipeline->trailing.assign(control.bytes, kControlBlockSize);
    } else if (!SendControlBlock(stream, control, timeout)) {
        ThrowSystemDescription();
    }
    ReleaseBlock();
    CloseFile();
    if (cutFailure != 0) {
        *errorText = SystemErrorText(cutFailure);
        SetErrorNumber(cutFailure);
        return -1;
    }
    SetProgress(100.0);
    return 0;
}

}  // namespace file_stream
}  // namespace VELK
