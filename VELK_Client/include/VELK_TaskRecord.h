// The progress record of a transfer task, as the client object hands it out
// (CVELK_Cmd::GetLoadState). Hosts include VELK_Cmd.h, which includes this.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <string>

#ifndef VELK_API
#define VELK_API __attribute__((visibility("default")))
#endif

namespace VELK {

// Progress record of one transfer task, owned by the client object.
//
// While the task runs, its worker writes the record and the host may read
// it without a lock:
//  - numeric fields (errorCode, progress, totalSize, doneSize,
//    finishedCount) may be read at any time; read them with
//    std::atomic_ref<T>(field).load() (or __atomic_load_n), since the worker
//    stores them atomically. Two fields read one after the other may come
//    from different moments.
//  - text fields (localPath, remotePath, errorText, localRoot, remoteRoot)
//    may be read only once errorCode is non-zero (the worker writes it last,
//    with release order) or after the task's thread was joined.
// A single-file task ends with errorCode 0 and progress 100.0; a folder task
// ends with errorCode 1 (errorText lists the files that failed); a failed
// task ends with a non-zero errorCode and its errorText.
struct VELK_API CLSS {
    std::wstring address;
    std::wstring localPath;
    std::wstring remotePath;
    int32_t dataPort;
    int32_t direction;  // 1 upload, 0 download
    std::wstring errorText;
    int32_t errorCode;
    double progress;    // 0.0 .. 100.0 of the file being moved
    pthread_t threadId; // the worker thread
    bool isFolder;
    int64_t totalSize;
    int64_t doneSize;
    int32_t finishedCount;
    std::wstring localRoot;
    std::wstring remoteRoot;

    CLSS(const std::wstring& address, int dataPort, const std::wstring& localPath,
         const std::wstring& remotePath, int direction, bool isFolder);
    CLSS(const CLSS& other);
    CLSS(CLSS&& other) noexcept;
    CLSS& operator=(const CLSS& other);
    CLSS& operator=(CLSS&& other) noexcept;
    ~CLSS();
};

// Whether a failure's number (a record's errorCode, GetErrorNumber) says
// that the connection itself broke, was refused or timed out: a new
// connection may mend it, so trying again can help. Any other number is a
// refusal (a wrong password, a missing file, no permission). Inline: it
// is part of the header's contract, not of the library's exports.
constexpr bool IsConnectionFailure(int32_t number) noexcept {
    switch (number) {
        case ECONNRESET:
        case ECONNREFUSED:
        case ECONNABORTED:
        case ETIMEDOUT:
        case ETIME:  // ACE reports its time-outs as ETIME
        case EPIPE:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENOTCONN:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

}  // namespace VELK
