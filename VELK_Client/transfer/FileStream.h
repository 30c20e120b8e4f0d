#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class ACE_SOCK_Stream;
class ACE_Time_Value;

namespace VELK {

struct CLSS;

// Pause unit between the retries of a failed data-block send: the n-th
// retry (n = 1..5) waits n units.
constexpr std::chrono::milliseconds kSendRetryPause{1000};

struct UploadOpening;

// Folder tasks move thousands of small files; pieces that leave back to
// back go out in one write, with the same bytes in the same order. lead:
// bytes that precede the file's first control block (the worker's path
// and direction frames), sent with an upload's first block and cleared.
// trailing: a download's final acknowledgement, left here for the worker
// to send before whatever it sends next (or alone at the end).
// afterLastByte: called when an upload's last byte has gone out, before
// its final control block is awaited, so that the worker can announce the
// next file (AnnounceUpload) and the server finds it waiting instead of
// idling for a round trip; announced: that next file, opened. For a
// download, called when a small last piece has arrived and before it is
// written, with the acknowledgement in trailing: the worker may send it
// with the next file's frames (and clear it). It may throw a step number.
struct JoinedSends {
    std::string lead;
    std::string trailing;
    std::function<void()> afterLastByte;
    std::shared_ptr<UploadOpening> announced;
};

// The opening of an upload ahead of its turn: opens localPath and sends
// joined.lead and the file's first control block (its size, or the skip
// block when the file cannot be read), keeping the file in
// joined.announced for the LoadFileEx call of that path, which goes on
// from the server's answer. Throws like LoadFileEx when the send fails.
void AnnounceUpload(const std::wstring& localPath, ACE_SOCK_Stream& stream,
                    const ACE_Time_Value* timeout, JoinedSends& joined);
bool IsAnnounced(const JoinedSends& joined, const std::wstring& localPath);

// Moves one file over an open data connection (direction 1 upload, 0
// download). 0: moved; -1: an orderly failure, errorText says why and the
// connection can carry the next file. Throws a RADOZEZ::Failure when the
// connection is out of step (send/receive failure, cancellation, ...), with
// the error number also set.
// The record's numeric fields are written with atomic stores.
int LoadFileEx(const std::wstring& localPath, ACE_SOCK_Stream& stream, int direction,
               double* progress, const ACE_Time_Value* timeout, std::wstring* errorText,
               CLSS* task, std::chrono::milliseconds sendRetryPause = kSendRetryPause,
               JoinedSends* joined = nullptr);

}  // namespace VELK
