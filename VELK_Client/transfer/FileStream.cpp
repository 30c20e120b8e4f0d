// One file over an open data connection: control blocks, then the bytes in
// blocks of 716,800, resume offsets and the download trailer. Here: the
// local-file policy and the entry points; the two directions are in
// FileUpload.cpp and FileDownload.cpp.
#include "transfer/FileStream.h"

#include <ace/FILE_Addr.h>
#include <ace/FILE_Connector.h>
#include <ace/SOCK_Stream.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>

#include "platform/FileSystem.h"
#include "platform/SocketIo.h"
#include "transfer/FileTransfer.h"

namespace VELK {
namespace file_stream {

namespace {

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

// What an upload announced from its status alone must pass: a regular
// file this process may read.
bool FileTransfer::CheckForUpload() {
    std::string native;
    if (!NativeLocalPath(localPath, native)) return false;
    if (::stat(native.c_str(), &opened) != 0) {
        SetErrorNumber(errno);
        return false;
    }
    if (!S_ISREG(opened.st_mode)) {
        SetErrorNumber(S_ISDIR(opened.st_mode) ? EISDIR : EINVAL);
        return false;
    }
    if (::access(native.c_str(), R_OK) != 0) {
        SetErrorNumber(errno);
        return false;
    }
    openedKnown = true;
    return true;
}

// The file announced from its status, opened for its bytes. The server
// waits for them, so a file that is gone or was replaced meanwhile breaks
// the connection: its partial keeps what it held, and no other file's
// bytes go in its place.
void FileTransfer::OpenAnnounced(const UploadOpening& opening) {
    const bool isOpen = OpenForUpload();
    const int32_t number = CurrentErrorNumber();
    if (isOpen && opened.st_dev == opening.device && opened.st_ino == opening.inode) return;
    CloseFile();
    if (pipeline) pipeline->announcedFileChanged = true;
    throw RADOZEZ::PlainFailure(
        isOpen ? localPath + L" was replaced by another file after its size was announced."
                : localPath + L" could not be opened after its size was announced. " +
                      SystemErrorText(number));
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

void FileTransfer::Report(int64_t done, int64_t size) {
    // 100.0 is kept for the end of the file's exchange (after the final
    // control block and the cut), so a host polling for it never takes a
    // file that still carries its trailer.
    static const double kAlmostComplete = std::nextafter(100.0, 0.0);
    double value = static_cast<double>(done) / static_cast<double>(size) * 100.0;
    if (value >= 100.0) value = kAlmostComplete;
    SetProgress(value);
}

}  // namespace file_stream

using file_stream::FileTransfer;

FileConversation::FileConversation(const std::wstring& localPath, ACE_SOCK_Stream& stream,
                                   int direction, double* progress,
                                   const ACE_Time_Value* timeout, std::wstring* errorText,
                                   CLSS* task, std::chrono::milliseconds sendRetryPause,
                                   FolderPipeline* pipeline)
    : errorText_(errorText ? errorText : &ownText_),
      transfer_(std::make_unique<FileTransfer>(localPath, stream, progress, timeout, errorText_,
                                               task, sendRetryPause, pipeline)),
      upload_(direction == 1) {}

FileConversation::~FileConversation() = default;

template <class Step>
int FileConversation::Guarded(Step step) {
    try {
        return step();
    } catch (const file_stream::Failure& failure) {
        // The number behind the failure survives the close.
        transfer_->CloseFile();
        RADOZEZ::SetErrorNumber(failure.number);
        throw;
    } catch (...) {
        const int32_t number = RADOZEZ::CurrentErrorNumber();
        transfer_->CloseFile();
        RADOZEZ::SetErrorNumber(number);
        throw file_stream::Failure{
            number, L"FileLoadEx detected an unknow error,may be " + RADOZEZ::SystemErrorText(number), 0,
            false};
    }
}

int FileConversation::Begin() {
    RADOZEZ::ClearErrorNumbers();
    return Guarded([&] { return upload_ ? transfer_->BeginUpload() : transfer_->BeginDownload(); });
}

int FileConversation::Finish() {
    return Guarded(
        [&] { return upload_ ? transfer_->FinishUpload() : transfer_->FinishDownload(); });
}

void AnnounceUpload(const std::wstring& localPath, ACE_SOCK_Stream& stream,
                    const ACE_Time_Value* timeout, FolderPipeline& pipeline) {
    if (pipeline.prepared && pipeline.prepared->localPath == localPath) {
        std::shared_ptr<UploadOpening> opening = std::move(pipeline.prepared);
        // The frames made then replace the ones made now: the same bytes.
        pipeline.lead.clear();
        const std::string& bytes = opening->announcement;
        if (RADOZEZ::SendAll(stream.get_handle(), bytes.data(), bytes.size(), timeout) !=
            static_cast<ssize_t>(bytes.size())) {
            // The frames went first in that write: the failure is reported as theirs.
            if (opening->step != 0) throw RADOZEZ::StepFailure(opening->step);
            throw RADOZEZ::SystemFailure();
        }
        opening->announcement.clear();
        pipeline.announced = std::move(opening);
        return;
    }
    pipeline.prepared.reset();
    std::wstring unused;
    FileTransfer transfer(localPath, stream, nullptr, timeout, &unused, nullptr,
                          kSendRetryPause, &pipeline);
    auto opening = std::make_shared<UploadOpening>();
    transfer.Announce(*opening);
    pipeline.announced = std::move(opening);
}

void PrepareUpload(const std::wstring& localPath, ACE_SOCK_Stream& stream,
                   const ACE_Time_Value* timeout, FolderPipeline& pipeline) {
    std::wstring unused;
    FileTransfer transfer(localPath, stream, nullptr, timeout, &unused, nullptr,
                          kSendRetryPause, &pipeline);
    auto opening = std::make_shared<UploadOpening>();
    if (transfer.Prepare(*opening)) {
        pipeline.prepared = std::move(opening);
    } else {
        pipeline.prepared.reset();
        pipeline.lead.clear();
    }
}

bool IsAnnounced(const FolderPipeline& pipeline, const std::wstring& localPath) {
    return pipeline.announced && pipeline.announced->localPath == localPath;
}

int LoadFileEx(const std::wstring& localPath, ACE_SOCK_Stream& stream, int direction,
               double* progress, const ACE_Time_Value* timeout, std::wstring* errorText,
               CLSS* task, std::chrono::milliseconds sendRetryPause, FolderPipeline* pipeline) {
    FileConversation conversation(localPath, stream, direction, progress, timeout, errorText,
                                  task, sendRetryPause, pipeline);
    const int result = conversation.Begin();
    return result == FileConversation::kAtLastByte ? conversation.Finish() : result;
}

}  // namespace VELK
