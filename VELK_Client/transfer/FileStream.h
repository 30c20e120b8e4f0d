#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class ACE_SOCK_Stream;
class ACE_Time_Value;

namespace VELK {

struct CLSS;
namespace file_stream {
class FileTransfer;
}

// Pause unit between the retries of a failed data-block send: the n-th
// retry (n = 1..5) waits n units.
constexpr std::chrono::milliseconds kSendRetryPause{1000};

struct UploadOpening;

// What a folder task carries from one file to the next, so that pieces
// that leave back to back go out in one write, with the same bytes in the
// same order. lead: bytes that precede the file's first control block (the
// worker's path and direction frames), sent with an upload's first block
// and cleared. trailing: a download's final acknowledgement, left here for
// the worker to send before whatever it sends next (or alone at the end).
// announced: the next upload, opened and its size sent ahead of its turn
// (AnnounceUpload), so that the server finds it waiting instead of idling
// for a round trip. leadStep: the worker's step of the first frame in
// lead, reported when the write that carries lead fails. block: the block
// buffer of the task's files, made by the first that needs it. prepared:
// the upload after the announced one, opened while the server answers
// (PrepareUpload); its announcement goes out in the same write as the
// small last piece of the file before it. brokenNumber, brokenStep: that
// write failed after the piece (the error number, the announcement's
// step); the failure is the announcement's.
struct FolderPipeline {
    std::string lead;
    int leadStep = 0;
    std::string trailing;
    std::shared_ptr<UploadOpening> announced;
    std::unique_ptr<char[]> block;
    std::shared_ptr<UploadOpening> prepared;
    int32_t brokenNumber = 0;
    int brokenStep = 0;
    // A streamed folder download (the server's window): each file's answer
    // names where its bytes start, and nothing goes back for it.
    bool streamed = false;
    // A single-file upload whose grant offered bytes behind the
    // announcement: a file of 1 to eagerBytes bytes is announced with
    // eagerLead in place of lead and its bytes follow at once.
    std::string eagerLead;
    int64_t eagerBytes = 0;
    // A windowed upload (the server's window): hundreds of files are
    // announced ahead, from their status alone; each is opened only when
    // its bytes are due, so the window holds no local descriptors.
    bool openWhenDue = false;
    // Such a file was gone or replaced when its bytes were due: the task
    // ends there, but the connection still works.
    bool announcedFileChanged = false;
};

// The opening of an upload ahead of its turn: opens localPath and sends
// pipeline.lead and the file's first control block (its size, or the skip
// block when the file cannot be read), keeping the file in
// pipeline.announced for the conversation of that path, which goes on from
// the server's answer. Throws like LoadFileEx when the send fails.
void AnnounceUpload(const std::wstring& localPath, ACE_SOCK_Stream& stream,
                    const ACE_Time_Value* timeout, FolderPipeline& pipeline);
bool IsAnnounced(const FolderPipeline& pipeline, const std::wstring& localPath);
// Opens localPath ahead and keeps it, with pipeline.lead and its size
// block, in pipeline.prepared; AnnounceUpload of that path sends what was
// prepared unless an upload's last piece took it along. A file that cannot
// be read is not kept: its announcement reports it as usual.
void PrepareUpload(const std::wstring& localPath, ACE_SOCK_Stream& stream,
                   const ACE_Time_Value* timeout, FolderPipeline& pipeline);

// One file's conversation in two steps, so that a folder task can send the
// next file's frames between them. Begin goes up to the file's last byte:
// an upload's last byte sent, before the server's final block is awaited;
// a download's small last piece received (with a pipeline), before it is
// written, its acknowledgement in pipeline->trailing (the worker may send
// it with the next file's frames, and clear it). Begin returns kAtLastByte
// when Finish is to follow, otherwise the file's result as LoadFileEx
// gives it; Finish gives that result. Both throw like LoadFileEx.
class FileConversation {
public:
    static constexpr int kAtLastByte = 1;

    FileConversation(const std::wstring& localPath, ACE_SOCK_Stream& stream, int direction,
                     double* progress, const ACE_Time_Value* timeout, std::wstring* errorText,
                     CLSS* task, std::chrono::milliseconds sendRetryPause = kSendRetryPause,
                     FolderPipeline* pipeline = nullptr);
    ~FileConversation();
    FileConversation(const FileConversation&) = delete;
    FileConversation& operator=(const FileConversation&) = delete;

    int Begin();
    int Finish();

private:
    template <class Step>
    int Guarded(Step step);

    std::wstring ownText_;
    std::wstring* errorText_;
    std::unique_ptr<file_stream::FileTransfer> transfer_;
    bool upload_;
};

// Moves one file over an open data connection (direction 1 upload, 0
// download). 0: moved; -1: an orderly failure, errorText says why and the
// connection can carry the next file. Throws a RADOZEZ::Failure when the
// connection is out of step (send/receive failure, cancellation, ...), with
// the error number also set.
// The record's numeric fields are written with atomic stores.
int LoadFileEx(const std::wstring& localPath, ACE_SOCK_Stream& stream, int direction,
               double* progress, const ACE_Time_Value* timeout, std::wstring* errorText,
               CLSS* task, std::chrono::milliseconds sendRetryPause = kSendRetryPause,
               FolderPipeline* pipeline = nullptr);

}  // namespace VELK
