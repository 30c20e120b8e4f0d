// One file over an open data connection: control blocks, then the bytes in
// blocks of 716,800, resume offsets and the download trailer.
#include "transfer/FileStream.h"

#include <ace/ACE.h>
#include <ace/FILE_Addr.h>
#include <ace/FILE_Connector.h>
#include <ace/FILE_IO.h>
#include <ace/OS_NS_unistd.h>
#include <ace/SOCK_Stream.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "VELK_Cmd.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "platform/ZeroCopy.h"
#include "support/TextConvert.h"
#include "transfer/ControlBlock.h"
#include "transfer/DataProtocol.h"
#include "transfer/ResumeTrailer.h"

namespace VELK {

namespace {

using RADOZEZ::ClearErrorNumbers;
using RADOZEZ::CurrentErrorNumber;
using RADOZEZ::NumberToWString;
using RADOZEZ::SetErrorNumber;
using RADOZEZ::SystemErrorText;

constexpr int64_t kBlock = static_cast<int64_t>(kBlockSize);
// Last pieces up to this size are acknowledged before they are written.
constexpr int64_t kEarlyAcknowledgedPiece = 64 * 1024;

// The host reads these fields while the worker writes them.
template <class T>
void Store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
void Add(int64_t& field, int64_t amount) {
    std::atomic_ref<int64_t>(field).fetch_add(amount, std::memory_order_relaxed);
}

[[noreturn]] void ThrowSystemDescription() { throw SystemErrorText(CurrentErrorNumber()); }
[[noreturn]] void ThrowNarrow(const char* text) { throw RADOZEZ::MultiByteToWString(text); }
// A cancellation is no failure of an operation: it carries no error number
// (a stale errno from a successful call would otherwise become its code).
[[noreturn]] void ThrowCancelled(const char* text) {
    ClearErrorNumbers();
    ThrowNarrow(text);
}

bool CancelRequested() {
    return ACE_Thread_Manager::instance()->testcancel(ACE_Thread::self()) != 0;
}

// The native form of a local path, refused (errno set) where the kernel or
// ACE would read another path than the one given: too long (ACE cuts
// silently), empty, or holding a zero byte.
bool NativeLocalPath(const std::wstring& localPath, std::string& native) {
    native = RADOZEZ::NativePath(localPath);
    if (RADOZEZ::NativePathTooLong(native)) {
        SetErrorNumber(ENAMETOOLONG);
        return false;
    }
    if (native.empty()) {
        SetErrorNumber(ENOENT);
        return false;
    }
    if (native.find('\0') != std::string::npos) {
        SetErrorNumber(EINVAL);
        return false;
    }
    return true;
}

}  // namespace

// What an upload has done before the server's first answer.
struct UploadOpening {
    std::wstring localPath;
    ACE_HANDLE handle = ACE_INVALID_HANDLE;
    int64_t size = 0;
    // The skip block went out instead of the size.
    bool failed = false;
    int32_t number = 0;
    std::wstring errorText;

    UploadOpening() = default;
    UploadOpening(const UploadOpening&) = delete;
    UploadOpening& operator=(const UploadOpening&) = delete;
    ~UploadOpening() {
        if (handle != ACE_INVALID_HANDLE) ACE_OS::close(handle);
    }
};

namespace {

class FileTransfer {
public:
    FileTransfer(const std::wstring& localPath, ACE_SOCK_Stream& stream, double* progress,
                 const ACE_Time_Value* timeout, std::wstring* errorText, CLSS* task,
                 std::chrono::milliseconds sendRetryPause, JoinedSends* joined)
        : localPath(localPath),
          stream(stream),
          progress(progress),
          timeout(timeout),
          errorText(errorText),
          task(task),
          sendRetryPause(sendRetryPause),
          joined(joined) {}
    ~FileTransfer() { CloseFile(); }
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    void Announce(UploadOpening& opening);
    int Upload();
    int Download();
    // Closes without deleting: a download keeps its data and trailer.
    void CloseFile() {
        if (open) file.close();
        open = false;
    }

private:
    bool OpenLocal(const std::string& native, int flags);
    bool OpenForUpload();
    bool OpenForDownload();
    bool RegularFileOrFail();
    void DiscardRefusedDownload();
    void SkipDownload();
    bool SendFirstBlock(const ControlBlock& first);
    void SendFromFile(int64_t position, size_t count, int64_t size, bool retry);
    bool ReceiveIntoFile(size_t count);
    void Report(int64_t done, int64_t size);
    void SetProgress(double value) {
        if (progress) Store(*progress, value);
    }
    bool IsFolderTask() const { return task && task->isFolder; }

    const std::wstring& localPath;
    ACE_SOCK_Stream& stream;
    double* progress;
    const ACE_Time_Value* timeout;
    std::wstring* errorText;
    CLSS* task;
    std::chrono::milliseconds sendRetryPause;
    JoinedSends* joined;

    ACE_FILE_IO file;
    bool open = false;
    bool created = false;
    struct stat opened {};  // the open file's status, once known
    bool openedKnown = false;
    std::unique_ptr<char[]> block;
    ControlBlock control;
    RADOZEZ::SocketToFile receiver;
};

bool FileTransfer::OpenLocal(const std::string& native, int flags) {
    ACE_FILE_Connector connector;
    const ACE_FILE_Addr address(native.c_str());
    if (connector.connect(file, address, nullptr, ACE_Addr::sap_any, 0, flags,
                          ACE_DEFAULT_FILE_PERMS) != 0) {
        SetErrorNumber(errno);
        return false;
    }
    open = true;
    return true;
}

// Only regular files travel: a folder fails with "Is a directory", and a
// FIFO or device could block or never end.
bool FileTransfer::RegularFileOrFail() {
    if (::fstat(file.get_handle(), &opened) != 0) return true;  // the size step reports it
    openedKnown = true;
    if (S_ISREG(opened.st_mode)) return true;
    const int32_t number = S_ISDIR(opened.st_mode) ? EISDIR : EINVAL;
    CloseFile();
    SetErrorNumber(number);
    return false;
}

bool FileTransfer::OpenForUpload() {
    std::string native;
    if (!NativeLocalPath(localPath, native)) return false;
    // No lock: others may read and write the file while it is sent.
    if (!OpenLocal(native, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) return false;
    return RegularFileOrFail();
}

bool FileTransfer::OpenForDownload() {
    std::string native;
    if (!NativeLocalPath(localPath, native)) return false;
    // O_EXCL first, to know whether this attempt created the file (a
    // refused download deletes only such a file or a partial one).
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
    if (OpenLocal(native, kFlags | O_CREAT | O_EXCL)) {
        created = true;
    } else if (CurrentErrorNumber() != EEXIST || !OpenLocal(native, kFlags)) {
        return false;
    }
    if (!RegularFileOrFail()) return false;
    // Exclusive access: a second transfer into the same file fails to open.
    if (::flock(file.get_handle(), LOCK_EX | LOCK_NB) != 0) {
        const int32_t number = errno;
        CloseFile();
        SetErrorNumber(number);
        return false;
    }
    return true;
}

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

// An upload's first control block, behind the bytes that must precede it.
bool FileTransfer::SendFirstBlock(const ControlBlock& first) {
    if (!joined || joined->lead.empty()) return SendControlBlock(stream, first, timeout);
    const iovec vectors[2] = {{joined->lead.data(), joined->lead.size()},
                              {const_cast<char*>(first.bytes), kControlBlockSize}};
    const bool sent = RADOZEZ::SendVectorAll(stream.get_handle(), vectors, 2, timeout) >= 0;
    joined->lead.clear();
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
                                                    left, timeout, block.get(), kBlockSize, &sent);
        if (result == static_cast<ssize_t>(left)) return;
        done += sent;
        if (result == 0) {
            // Exactly size - offset bytes were announced; the peer expects them.
            ClearErrorNumbers();
            throw localPath + L" became shorter while it was being sent: it ends at byte " +
                NumberToWString(position + static_cast<int64_t>(done)) + L" of the " +
                NumberToWString(size) + L" announced.";
        }
        const int32_t number = CurrentErrorNumber();
        if (!retry || !RADOZEZ::IsPassingSendFailure(number) || ++failures > kRetries)
            throw SystemErrorText(number);
        RADOZEZ::SleepMilliseconds(static_cast<unsigned>(failures * sendRetryPause.count()));
        SetErrorNumber(number);
    }
}

// A piece goes from the socket into the file at its position (splice
// through a pipe). False for a failed receive (the error number set); a
// failed write throws the system's description.
bool FileTransfer::ReceiveIntoFile(size_t count) {
    size_t received = 0;
    size_t written = 0;
    switch (receiver.Receive(stream.get_handle(), file.get_handle(), nullptr, count, timeout,
                             block.get(), kBlockSize, &received, &written)) {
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

void FileTransfer::Report(int64_t done, int64_t size) {
    // 100.0 is kept for the end of the file's exchange (after the final
    // control block and the cut), so a host polling for it never takes a
    // file that still carries its trailer.
    static const double kAlmostComplete = std::nextafter(100.0, 0.0);
    double value = static_cast<double>(done) / static_cast<double>(size) * 100.0;
    if (value >= 100.0) value = kAlmostComplete;
    SetProgress(value);
}

// The file opened and its size sent behind joined->lead, or, when it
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
    if (!OpenForUpload()) {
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
    if (!SendFirstBlock(control)) ThrowSystemDescription();
    opening.handle = file.get_handle();
    file.set_handle(ACE_INVALID_HANDLE);
    open = false;
}

int FileTransfer::Upload() {
    std::shared_ptr<UploadOpening> opening;
    if (joined && IsAnnounced(*joined, localPath)) {
        opening = std::move(joined->announced);
    } else {
        opening = std::make_shared<UploadOpening>();
        Announce(*opening);
    }
    if (opening->failed) {
        *errorText = opening->errorText;
        ControlBlock ignored;
        RecvControlBlock(stream, ignored, timeout);  // its outcome does not matter
        SetErrorNumber(opening->number);
        return -1;
    }
    file.set_handle(opening->handle);
    opening->handle = ACE_INVALID_HANDLE;
    open = true;
    const int64_t size = opening->size;
    block = std::make_unique_for_overwrite<char[]>(kBlockSize);

    if (!RecvControlBlock(stream, control, timeout)) ThrowSystemDescription();
    if (control.IsError()) {
        *errorText = RADOZEZ::MultiByteToWString(control.ErrorMessage());
        CloseFile();
        block.reset();
        ClearErrorNumbers();
        return -1;
    }
    const int64_t offset = control.Number();
    // Nothing has been sent for this file yet, so refusing the offset keeps
    // the connection usable for the next file.
    if (offset < 0 || offset > size) {
        *errorText = L"LoadFileEx function received the resume offset " +
                     NumberToWString(offset) + L" for " + localPath + L", which holds " +
                     NumberToWString(size) + L" bytes.";
        CloseFile();
        block.reset();
        ClearErrorNumbers();
        return -1;
    }
    if (task && !task->isFolder) Store(task->totalSize, size);
    if (size == 0) {
        block.reset();
        CloseFile();
        SetProgress(100.0);
        return 0;
    }

    if (file.seek(static_cast<ACE_OFF_T>(offset), SEEK_SET) < 0) {
        SetErrorNumber(errno);
        ThrowSystemDescription();
    }
    if (task) Add(task->doneSize, offset);
    int64_t done = offset;
    // Exactly size - offset bytes go out, whatever the file does meanwhile:
    // a file that grows cannot push the stream out of step.
    int64_t remaining = size - offset;
    while (remaining >= kBlock) {
        SendFromFile(done, kBlockSize, size, true);
        if (task) Add(task->doneSize, kBlock);
        done += kBlock;
        remaining -= kBlock;
        Report(done, size);
        if (CancelRequested()) ThrowCancelled("upload task detected cancel request.");
    }
    if (remaining > 0) {
        // The tail goes out once, without retry.
        SendFromFile(done, static_cast<size_t>(remaining), size, false);
        if (task) Add(task->doneSize, remaining);
        done += remaining;
        Report(done, size);
    }
    if (joined && joined->afterLastByte) joined->afterLastByte();
    // The server's final block; its content is not examined.
    if (!RecvControlBlock(stream, control, timeout)) ThrowSystemDescription();
    block.reset();
    CloseFile();
    SetProgress(100.0);
    return 0;
}

int FileTransfer::Download() {
    if (!OpenForDownload()) {
        const int32_t number = CurrentErrorNumber();
        *errorText = localPath + L" create failed. " + SystemErrorText(number);
        SkipDownload();
        SetErrorNumber(number);
        return -1;
    }
    block = std::make_unique_for_overwrite<char[]>(kBlockSize);

    if (!RecvControlBlock(stream, control, timeout)) ThrowSystemDescription();
    if (control.IsError()) {
        SendControlBlock(stream, control, timeout);  // the same bytes back; a failure is ignored
        *errorText = RADOZEZ::MultiByteToWString(control.ErrorMessage());
        block.reset();
        DiscardRefusedDownload();
        ClearErrorNumbers();
        return -1;
    }
    const int64_t size = control.Number();
    if (size < 0) {
        *errorText =
            L"LoadFileEx function detected target file length less zero,must be recvive an "
            L"invalidate file length.";
        block.reset();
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
    if (task && !task->isFolder) Store(task->totalSize, size);

    if (size == 0) {
        block.reset();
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
    const int64_t pieces = remaining / kBlock + (rest != 0 ? 1 : 0);
    if (task) Add(task->doneSize, offset);
    int64_t done = offset;
    for (int64_t piece = 0; piece + 1 < pieces; ++piece) {
        if (!ReceiveIntoFile(kBlockSize)) ThrowNarrow("connection aborted");
        done += kBlock;
        WriteResumeTrailer(file, size, done);
        if (task) Add(task->doneSize, kBlock);
        Report(done, size);
        if (CancelRequested()) ThrowCancelled("download task detected cancel request.");
    }
    const int64_t last = rest != 0 ? rest : kBlock;
    bool acknowledged = false;
    if (joined && joined->afterLastByte && last <= kEarlyAcknowledgedPiece) {
        // A folder task's next request need not wait for this piece to
        // reach the disk: the piece is taken whole, the acknowledgement and
        // the next file's frames go out, then the piece is written.
        const ssize_t got =
            RADOZEZ::RecvAll(stream.get_handle(), block.get(), static_cast<size_t>(last), timeout);
        if (got == 0) SetErrorNumber(ECONNRESET);
        if (got != last) ThrowSystemDescription();
        joined->trailing.assign(control.bytes, kControlBlockSize);
        joined->afterLastByte();
        acknowledged = joined->trailing.empty();
        if (file.send_n(block.get(), static_cast<size_t>(last)) != last) {
            SetErrorNumber(errno);
            ThrowSystemDescription();
        }
    } else if (!ReceiveIntoFile(static_cast<size_t>(last))) {
        ThrowSystemDescription();
    }
    if (task) Add(task->doneSize, last);
    done += last;
    Report(done, size);

    // The cut removes the trailer. If it fails the file fails, keeping the
    // trailer for a later resume; the acknowledgement still goes out so the
    // connection stays in step.
    // A file this attempt created and filled in one piece holds exactly the
    // data: no trailer was written, nothing older is there to cut.
    int32_t cutFailure = 0;
    if (!(created && pieces == 1) && file.truncate(static_cast<ACE_OFF_T>(size)) != 0)
        cutFailure = errno ? errno : EIO;
    // The final acknowledgement: the buffer still holds the offset text.
    if (joined) {
        if (!acknowledged) joined->trailing.assign(control.bytes, kControlBlockSize);
    } else if (!SendControlBlock(stream, control, timeout)) {
        ThrowSystemDescription();
    }
    block.reset();
    CloseFile();
    if (cutFailure != 0) {
        *errorText = SystemErrorText(cutFailure);
        SetErrorNumber(cutFailure);
        return -1;
    }
    SetProgress(100.0);
    return 0;
}

}  // namespace

void AnnounceUpload(const std::wstring& localPath, ACE_SOCK_Stream& stream,
                    const ACE_Time_Value* timeout, JoinedSends& joined) {
    std::wstring unused;
    FileTransfer transfer(localPath, stream, nullptr, timeout, &unused, nullptr,
                          kSendRetryPause, &joined);
    auto opening = std::make_shared<UploadOpening>();
    transfer.Announce(*opening);
    joined.announced = std::move(opening);
}

bool IsAnnounced(const JoinedSends& joined, const std::wstring& localPath) {
    return joined.announced && joined.announced->localPath == localPath;
}

int LoadFileEx(const std::wstring& localPath, ACE_SOCK_Stream& stream, int direction,
               double* progress, const ACE_Time_Value* timeout, std::wstring* errorText,
               CLSS* task, std::chrono::milliseconds sendRetryPause, JoinedSends* joined) {
    ClearErrorNumbers();
    std::wstring ownText;
    if (errorText == nullptr) errorText = &ownText;
    FileTransfer transfer(localPath, stream, progress, timeout, errorText, task, sendRetryPause,
                          joined);
    try {
        return direction == 1 ? transfer.Upload() : transfer.Download();
    } catch (...) {
        // The number behind the failure survives the close.
        const int32_t number = CurrentErrorNumber();
        transfer.CloseFile();
        SetErrorNumber(number);
        try {
            throw;
        } catch (const std::wstring&) {
            throw;
        } catch (int) {
            throw;  // a step of the worker's own, from its afterLastByte
        } catch (...) {
            throw std::wstring(L"FileLoadEx detected an unknow error,may be ") +
                SystemErrorText(number);
        }
    }
}

}  // namespace VELK
