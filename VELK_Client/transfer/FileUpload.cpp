// The upload half of the file stream: the size block (ahead of its turn
// for a folder task), the resume offset, the bytes, the final block.
#include <ace/SOCK_Stream.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/FileSystem.h"
#include "platform/SocketIo.h"
#include "transfer/ControlBlockSocket.h"
#include "transfer/FileTransfer.h"

namespace VELK {
namespace file_stream {

// An upload's first control block, behind the bytes that must precede it.
bool FileTransfer::SendFirstBlock(const ControlBlock& first) {
    if (!pipeline || pipeline->lead.empty()) return SendControlBlock(stream, first, timeout);
    const iovec vectors[2] = {{pipeline->lead.data(), pipeline->lead.size()},
                              {const_cast<char*>(first.bytes), kControlBlockSize}};
    const bool sent = RADOZEZ::SendVectorAll(stream.get_handle(), vectors, 2, timeout) >= 0;
    pipeline->lead.clear();
    return sent;
}

// The file's bytes go from the page cache into the socket (sendfile); the
// block buffer is used only where the kernel cannot do that. A whole block
// is retried: after the n-th failure (n = 1..5) a pause of n units, then
// the part not yet sent; the 6th failure throws. A connection that is gone
// fails at once: no pause can bring it back.
void FileTransfer::SendFromFile(int64_t position, size_t count, int64_t size, bool retry) {
    constexpr int kRetries = 5;
    size_t done = 0;
    for (int failures = 0;;) {
        size_t sent = 0;
        const size_t left = count - done;
        const int64_t at = position + static_cast<int64_t>(done);
        const ssize_t result = RADOZEZ::SendFileAll(stream.get_handle(), file.get_handle(), at,
                                                    left, timeout, block, kBlockSize, &sent);
        if (result == static_cast<ssize_t>(left)) return;
        done += sent;
        if (result == 0) {
            // Exactly size - offset bytes were announced; the peer expects them.
            throw RADOZEZ::PlainFailure(localPath + L" became shorter while it was being sent: it ends at byte " +
                NumberToWString(position + static_cast<int64_t>(done)) + L" of the " +
                NumberToWString(size) + L" announced.");
        }
        const int32_t number = CurrentErrorNumber();
        if (!retry || !RADOZEZ::IsPassingSendFailure(number) || ++failures > kRetries) {
            SetErrorNumber(number);
            ThrowSystemDescription();
        }
        RADOZEZ::SleepMilliseconds(static_cast<unsigned>(failures * sendRetryPause.count()));
        SetErrorNumber(number);
    }
}

bool FileTransfer::Prepare(UploadOpening& opening) {
    opening.localPath = localPath;
    // A window's announcements hold no descriptors: a file is opened when
    // its bytes are due (BeginUpload).
    const bool openWhenDue = pipeline->openWhenDue;
    if (!(openWhenDue ? CheckForUpload() : OpenForUpload())) return false;
    if (!openedKnown && ::fstat(file.get_handle(), &opened) != 0) {
        CloseFile();
        return false;
    }
    opening.size = static_cast<int64_t>(opened.st_size);
    control.SetNumber(opening.size);
    opening.step = pipeline->lead.empty() ? 0 : pipeline->leadStep;
    opening.announcement = std::move(pipeline->lead);
    pipeline->lead.clear();
    opening.announcement.append(control.bytes, kControlBlockSize);
    if (openWhenDue) {
        opening.openWhenDue = true;
        opening.device = opened.st_dev;
        opening.inode = opened.st_ino;
        return true;
    }
    opening.handle = file.get_handle();
    file.set_handle(ACE_INVALID_HANDLE);
    open = false;
    return true;
}

// A small last piece and the prepared announcement of the next upload in
// one write: the same bytes in the same order as two writes, one send and
// one wake-up of the server fewer. False when it does not apply (nothing
// sent); a failure within the piece throws as SendFromFile's would, one
// after it is left in pipeline->brokenNumber for the announcing step.
bool FileTransfer::SendTailWithNext(int64_t position, size_t count) {
    if (!pipeline || !pipeline->prepared || count > static_cast<size_t>(kEarlyAcknowledgedPiece) ||
        CancelRequested())
        return false;
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(file.get_handle(), block + got, count - got,
                                  static_cast<off_t>(position + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        // A short or failed read goes the plain way, which reports it.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    std::string& next = pipeline->prepared->announcement;
    const iovec vectors[2] = {{block, count}, {next.data(), next.size()}};
    size_t sent = 0;
    const ssize_t result =
        RADOZEZ::SendVectorAll(stream.get_handle(), vectors, 2, timeout, &sent);
    next.clear();
    pipeline->announced = std::move(pipeline->prepared);
    if (result >= 0) return true;
    const int32_t number = CurrentErrorNumber();
    if (sent < count) {
        SetErrorNumber(number);
        ThrowSystemDescription();
    }
    pipeline->brokenNumber = number != 0 ? number : EPIPE;
    pipeline->brokenStep = pipeline->announced->step;
    return true;
}

// The file opened and its size sent behind pipeline->lead, or, when it
// cannot be read, the skip block; the file stays open in opening.
void FileTransfer::Announce(UploadOpening& opening) {
    opening.localPath = localPath;
    const auto fail = [&](int32_t number, std::wstring text) {
        opening.failed = true;
        opening.number = number;
        opening.errorText = std::move(text);
        CloseFile();
        ControlBlock skip;
        skip.SetText(kSkipProcess);
        SendFirstBlock(skip);  // its outcome does not matter
    };
    const bool openWhenDue = pipeline && pipeline->openWhenDue;
    if (!(openWhenDue ? CheckForUpload() : OpenForUpload())) {
        const int32_t number = CurrentErrorNumber();
        fail(number, localPath + L" connect failed. " + SystemErrorText(number));
        return;
    }
    if (!openedKnown && ::fstat(file.get_handle(), &opened) != 0) {
        fail(errno, L"LoadFileEx function get the file TargetFileSize failed");
        return;
    }
    opening.size = static_cast<int64_t>(opened.st_size);
    control.SetNumber(opening.size);
    const bool eager = pipeline && !pipeline->eagerLead.empty() && opening.size > 0 &&
                       opening.size <= pipeline->eagerBytes;
    if (eager) pipeline->lead = std::move(pipeline->eagerLead);
    if (pipeline) pipeline->eagerLead.clear();
    const int leadStep = pipeline && !pipeline->lead.empty() ? pipeline->leadStep : 0;
    if (!SendFirstBlock(control)) {
        // The frames went first in that write: the failure is reported as theirs.
        if (leadStep != 0) throw RADOZEZ::StepFailure(leadStep);
        ThrowSystemDescription();
    }
    if (eager) {
        // A small new file needs no offset: its bytes follow at once, from
        // the first, and the server starts its partial again for them.
        AcquireBlock();
        SendFromFile(0, static_cast<size_t>(opening.size), opening.size, false);
        opening.sentWhole = true;
    }
    if (openWhenDue) {
        opening.openWhenDue = true;
        opening.device = opened.st_dev;
        opening.inode = opened.st_ino;
        return;
    }
    opening.handle = file.get_handle();
    file.set_handle(ACE_INVALID_HANDLE);
    open = false;
}

int FileTransfer::BeginUpload() {
    std::shared_ptr<UploadOpening> opening;
    if (pipeline && IsAnnounced(*pipeline, localPath)) {
        opening = std::move(pipeline->announced);
    } else {
        // What was prepared followed an announcement that did not happen.
        if (pipeline) pipeline->prepared.reset();
        opening = std::make_shared<UploadOpening>();
        Announce(*opening);
    }
    if (opening->failed) {
        *errorText = opening->errorText;
        ControlBlock ignored;
        if (!opening->answered) RecvControlBlock(stream, ignored, timeout);  // its outcome does not matter
        SetErrorNumber(opening->number);
        return -1;
    }
    if (!opening->openWhenDue) {
        file.set_handle(opening->handle);
        opening->handle = ACE_INVALID_HANDLE;
        open = true;
    }
    size = opening->size;
    AcquireBlock();

    if (opening->answered) {
        control = opening->answer;
    } else if (!RecvControlBlock(stream, control, timeout)) {
        ThrowSystemDescription();
    }
    if (control.IsError()) {
        *errorText = RADOZEZ::MultiByteToWString(control.ErrorMessage());
        CloseFile();
        ReleaseBlock();
        ClearErrorNumbers();
        return -1;
    }
    const int64_t offset = control.Number();
    if (opening->sentWhole) {
        // The bytes went with the announcement: only their confirmation is left.
        if (offset != 0) {
            *errorText = L"LoadFileEx function received the resume offset " + NumberToWString(offset) +
                         L" for " + localPath + L", whose bytes were sent from 0.";
            SetErrorNumber(EPROTO);
            throw RADOZEZ::FailureWithText(*errorText);
        }
        if (task) Store(task->totalSize, size);
        done = size;
        Report(done, size);
        if (task) Add(task->doneSize, size);
        return kAtLastByte;
    }
    // Nothing has been sent for this file yet, so refusing the offset keeps
    // the connection usable for the next file.
    if (offset < 0 || offset > size) {
        *errorText = L"LoadFileEx function received the resume offset " +
                     NumberToWString(offset) + L" for " + localPath + L", which holds " +
                     NumberToWString(size) + L" bytes.";
        CloseFile();
        ReleaseBlock();
        ClearErrorNumbers();
        return -1;
    }
    if (task && !task->isFolder) Store(task->totalSize, size);
    if (size == 0) {
        ReleaseBlock();
        CloseFile();
        SetProgress(100.0);
        return 0;
    }

    if (opening->openWhenDue && offset < size) OpenAnnounced(*opening);
    // The sends name their positions; a fresh file needs no seek.
    if (offset != 0 && open && file.seek(static_cast<ACE_OFF_T>(offset), SEEK_SET) < 0) {
        SetErrorNumber(errno);
        ThrowSystemDescription();
    }
    if (task) Add(task->doneSize, offset);
    done = offset;
    // Exactly size - offset bytes go out, whatever the file does meanwhile:
    // a file that grows cannot push the stream out of step.
    int64_t remaining = size - offset;
    while (remaining >= kBlock) {
        SendFromFile(done, kBlockSize, size, true);
        done += kBlock;
        remaining -= kBlock;
        Report(done, size);
        if (task) Add(task->doneSize, kBlock);
        if (CancelRequested()) ThrowCancelled("upload task detected cancel request.");
    }
    if (remaining > 0) {
        // The tail goes out once, without retry.
        if (!SendTailWithNext(done, static_cast<size_t>(remaining)))
            SendFromFile(done, static_cast<size_t>(remaining), size, false);
        done += remaining;
        Report(done, size);
        if (task) Add(task->doneSize, remaining);
    }
    // The caller may send what goes next (a folder task: the next file's
    // frames and size) before the server's final block is awaited.
    return kAtLastByte;
}

int FileTransfer::FinishUpload() {
    // The server's final block; its content is not examined.
    if (!RecvControlBlock(stream, control, timeout)) ThrowSystemDescription();
    ReleaseBlock();
    CloseFile();
    SetProgress(100.0);
    return 0;
}

}  // namespace file_stream
}  // namespace VELK
