// The conversation of one file, shared by the upload and download halves
// of the file stream (FileUpload.cpp, FileDownload.cpp); FileStream.cpp
// holds the local-file policy and the entry points.
#pragma once

#include <ace/FILE_IO.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "VELK_TaskRecord.h"
#include "platform/LastError.h"
#include "platform/ZeroCopy.h"
#include "protocol/ControlBlock.h"
#include "protocol/DataProtocol.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"
#include "transfer/FileStream.h"

class ACE_SOCK_Stream;
class ACE_Time_Value;

namespace VELK {
namespace file_stream {

using RADOZEZ::ClearErrorNumbers;
using RADOZEZ::CurrentErrorNumber;
using RADOZEZ::Failure;
using RADOZEZ::NumberToWString;
using RADOZEZ::SetErrorNumber;
using RADOZEZ::SystemErrorText;

constexpr int64_t kBlock = static_cast<int64_t>(kBlockSize);
// Last pieces up to this size are acknowledged before they are written.
constexpr int64_t kEarlyAcknowledgedPiece = 64 * 1024;

// The host reads these fields while the worker writes them. The progress
// of a block is stored before the block is added to doneSize (release): a
// host that reads doneSize first (acquire) and then the progress never
// sees a block in doneSize with the progress still at 0, so a doneSize
// beside a progress of 0 is only the offset a transfer resumed at.
template <class T>
inline void Store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
inline void Add(int64_t& field, int64_t amount) {
    std::atomic_ref<int64_t>(field).fetch_add(amount, std::memory_order_release);
}

[[noreturn]] inline void ThrowSystemDescription() { throw RADOZEZ::SystemFailure(); }
[[noreturn]] inline void ThrowNarrow(const char* text) {
    throw RADOZEZ::FailureWithText(RADOZEZ::MultiByteToWString(text));
}
// A cancellation is no failure of an operation: it carries no error number
// (a stale errno from a successful call would otherwise become its code).
[[noreturn]] inline void ThrowCancelled(const char* text) {
    throw RADOZEZ::PlainFailure(RADOZEZ::MultiByteToWString(text));
}

inline bool CancelRequested() {
    return ACE_Thread_Manager::instance()->testcancel(ACE_Thread::self()) != 0;
}

}  // namespace file_stream

// What an upload has done before the server's first answer.
struct UploadOpening {
    std::wstring localPath;
    ACE_HANDLE handle = ACE_INVALID_HANDLE;
    int64_t size = 0;
    // The skip block went out instead of the size.
    bool failed = false;
    int32_t number = 0;
    std::wstring errorText;
    // An opening made ahead and not sent yet: the write that announces it
    // (its lead and size block), and the worker's step of that lead.
    std::string announcement;
    int step = 0;
    // Its bytes went whole behind the announcement; the offset must be 0.
    bool sentWhole = false;
    // The server's answer, when the folder window already read it.
    ControlBlock answer;
    bool answered = false;
    // Announced from its status alone (the pipeline's openWhenDue): the
    // file is opened when its bytes are due, and must then be the same one.
    bool openWhenDue = false;
    dev_t device = 0;
    ino_t inode = 0;

    UploadOpening() = default;
    UploadOpening(const UploadOpening&) = delete;
    UploadOpening& operator=(const UploadOpening&) = delete;
    ~UploadOpening() {
        if (handle != ACE_INVALID_HANDLE) ACE_OS::close(handle);
    }
};

namespace file_stream {

class FileTransfer {
public:
    FileTransfer(const std::wstring& localPath, ACE_SOCK_Stream& stream, double* progress,
                 const ACE_Time_Value* timeout, std::wstring* errorText, CLSS* task,
                 std::chrono::milliseconds sendRetryPause, FolderPipeline* pipeline)
        : localPath(localPath),
          stream(stream),
          progress(progress),
          timeout(timeout),
          errorText(errorText),
          task(task),
          sendRetryPause(sendRetryPause),
          pipeline(pipeline) {}
    ~FileTransfer() { CloseFile(); }
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    static constexpr int kAtLastByte = FileConversation::kAtLastByte;

    void Announce(UploadOpening& opening);
    // Opens the file and makes the write that announces it, without
    // sending it; false (nothing kept open) when the file cannot be read.
    bool Prepare(UploadOpening& opening);
    // Up to the last byte: 0 or -1 when the file ended there, kAtLastByte
    // when Finish is to follow.
    int BeginUpload();
    int FinishUpload();
    int BeginDownload();
    int FinishDownload();
    // Closes without deleting: a download keeps its data and trailer.
    void CloseFile() {
        if (open) {
            // A download that ends short keeps only the blocks it filled.
            ahead.Release(file.get_handle(), done);
            file.close();
        }
        open = false;
    }

private:
    bool OpenLocal(const std::string& native, int flags);
    bool OpenForUpload();
    bool CheckForUpload();
    void OpenAnnounced(const UploadOpening& opening);
    bool OpenForDownload();
    bool RegularFileOrFail();
    void DiscardRefusedDownload();
    void SkipDownload();
    int BeginStreamedDownload();
    int ReceiveFrom(int64_t offset);
    void DiscardIncoming(int64_t count);
    bool SendFirstBlock(const ControlBlock& first);
    void SendFromFile(int64_t position, size_t count, int64_t size, bool retry);
    bool SendTailWithNext(int64_t position, size_t count);
    bool ReceiveIntoFile(size_t count);
    void Report(int64_t done, int64_t size);
    void SetProgress(double value) {
        if (progress) Store(*progress, value);
    }
    // The block buffer: a folder task's files share the pipeline's, so a
    // file costs no allocation of 700 KiB.
    void AcquireBlock() {
        std::unique_ptr<char[]>& owner = pipeline ? pipeline->block : ownBlock;
        if (!owner) owner = std::make_unique_for_overwrite<char[]>(kBlockSize);
        block = owner.get();
    }
    // A single file's buffer goes at once; the pipeline's stays.
    void ReleaseBlock() {
        ownBlock.reset();
        block = nullptr;
    }

    const std::wstring& localPath;
    ACE_SOCK_Stream& stream;
    double* progress;
    const ACE_Time_Value* timeout;
    std::wstring* errorText;
    CLSS* task;
    std::chrono::milliseconds sendRetryPause;
    FolderPipeline* pipeline;

    ACE_FILE_IO file;
    bool open = false;
    bool created = false;
    struct stat opened {};  // the open file's status, once known
    bool openedKnown = false;
    std::unique_ptr<char[]> ownBlock;
    char* block = nullptr;
    ControlBlock control;
    RADOZEZ::SocketToFile receiver;
    RADOZEZ::BlocksAhead ahead;
    int64_t aheadFrom = 0;  // where a download may allocate blocks ahead

    // Carried from Begin to Finish.
    int64_t size = 0;
    int64_t done = 0;
    int64_t pieces = 0;
    int64_t last = 0;
    bool heldBack = false;  // a download's last piece, in block, not written yet
};

}  // namespace file_stream
}  // namespace VELK
