// Public interface of the VELK remote file client library.
//
// A host obtains a client object from CVELK_Cmd::Instance(), calls its
// members (every remote operation names its server text, port and two
// per-call login texts), reads the error state after each call and hands
// the object back to CVELK_Cmd::Release(). One thread at a time per object.
//
// Host and library must share one C++ standard library: texts cross this
// interface as std::wstring.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "VELK_TaskRecord.h"

namespace RADOZEZ {
class UQXmlNode;
}

namespace VELK {

class CCmdChannel;
class CVELK_DTP;

// The client object. Every member that reports through the error state
// clears it on entry; after a failure GetLastError1()/GetErrorNumber() tell
// what went wrong. Results: int members return 0 for success and -1 for
// failure (folder transfers have a few more values, see below); text members
// return empty text on failure (tell it from an empty answer by
// GetErrorNumber() != 0).
class VELK_API CVELK_Cmd {
public:
    // A new, independent client object. Allocation failure throws.
    static CVELK_Cmd* Instance();
    // Destroys p (may be null). Never throws; running transfers of this
    // object are cancelled at their next block and Release returns without
    // waiting for them.
    static void Release(CVELK_Cmd* p);

    CVELK_Cmd();
    // A copy starts with empty connection and task tables.
    CVELK_Cmd(const CVELK_Cmd& other);
    CVELK_Cmd& operator=(const CVELK_Cmd& other);
    ~CVELK_Cmd();

    // Stores the login settings and the process-wide proxy setting
    // ("mode||~~||host||~~||port||~~||user||~~||password", mode 0 none,
    // 1 HTTP CONNECT, 2 SOCKS4, 3 SOCKS5). Sends nothing. A changed setting
    // closes every command connection of this object.
    void logIn(const std::wstring& loginServer, int port, const std::wstring& proxySetting,
               const std::wstring& sessionId, const std::wstring& user, const std::wstring& pwd);

    // Listings: the server's answer text unchanged.
    std::wstring listdisk(const std::wstring& server, int port, const std::wstring& winUser,
                          const std::wstring& winUserPwd);
    std::wstring dir(const std::wstring& server, int port, const std::wstring& winUser,
                     const std::wstring& winUserPwd, const std::wstring& path);
    std::wstring listFile(const std::wstring& server, int port, const std::wstring& winUser,
                          const std::wstring& winUserPwd, const std::wstring& path);
    // Size of a remote folder as the server writes it; waits without limit.
    int folderSize(const std::wstring& server, int port, const std::wstring& winUser,
                   const std::wstring& winUserPwd, const std::wstring& path, std::wstring& answer);
    // Every entry below a remote folder as the server writes it, a page an
    // answer: after is empty for the first page, else the path that the
    // previous page's closing <more> element gives. 0, or -1 with the error
    // state set (a server without tree listings refuses the request).
    int listTree(const std::wstring& server, int port, const std::wstring& winUser,
                 const std::wstring& winUserPwd, const std::wstring& path, const std::wstring& after,
                 std::wstring& answer);
    // Clears the error state; sends nothing.
    void getSpace(const std::wstring& server, int port, const std::wstring& winUser,
                  const std::wstring& winUserPwd, const std::wstring& path);

    // File management. batch true: path holds a folder-tree XML document.
    int mk(const std::wstring& server, int port, const std::wstring& winUser,
           const std::wstring& winUserPwd, const std::wstring& path, bool batch);
    int rm(const std::wstring& server, int port, const std::wstring& winUser,
           const std::wstring& winUserPwd, const std::wstring& path);
    int delFile(const std::wstring& server, int port, const std::wstring& winUser,
                const std::wstring& winUserPwd, const std::wstring& path);
    int renameFile(const std::wstring& server, int port, const std::wstring& winUser,
                   const std::wstring& winUserPwd, const std::wstring& path,
                   const std::wstring& newName);
    int renameFolder(const std::wstring& server, int port, const std::wstring& winUser,
                     const std::wstring& winUserPwd, const std::wstring& path,
                     const std::wstring& newName);
    // Server-side copies; both wait without limit. Note the argument orders.
    int copy(const std::wstring& server, int port, const std::wstring& winUser,
             const std::wstring& winUserPwd, const std::wstring& sourcePath,
             const std::wstring& destination);
    int copyFolder(const std::wstring& server, int port, const std::wstring& winUser,
                   const std::wstring& winUserPwd, const std::wstring& destination,
                   const std::wstring& sourcePath);

    // The digest of a remote file's contents, computed by the server (an
    // extension of velk-server; an older server refuses it with "unknown
    // command type"). algorithm: L"sha256" or L"md5". offset and length
    // choose a byte range (0 and -1: the whole file; length -1: from offset
    // to the end); a range beyond the file's end is refused. answer: the
    // server's text, "<lower-case hex digest> <bytes hashed>". Waits
    // without limit, as hashing a large file takes the server a while.
    int fileHash(const std::wstring& server, int port, const std::wstring& winUser,
                 const std::wstring& winUserPwd, const std::wstring& path, const std::wstring& algorithm,
                 int64_t offset, int64_t length, std::wstring& answer);

    // Transfers. noWait true: returns once the task runs, taskNumber names
    // its record (GetLoadState). noWait false: waits for the end and reports
    // the task's outcome through the error state.
    int upload(const std::wstring& server, int port, const std::wstring& winUser,
               const std::wstring& winUserPwd, const std::wstring& localFile,
               const std::wstring& remoteFile, int& taskNumber, bool noWait);
    int download(const std::wstring& server, int port, const std::wstring& winUser,
                 const std::wstring& winUserPwd, const std::wstring& remoteFile,
                 const std::wstring& localFolder, const std::wstring& localName, int& taskNumber,
                 bool noWait);
    // Folder transfers; finishedEntries leading files count as already done.
    // upLoadFolder returns -598 / -606 in wait mode when the task could not
    // be started / found.
    int upLoadFolder(const std::wstring& server, int port, const std::wstring& winUser,
                     const std::wstring& winUserPwd, const std::wstring& localFolder,
                     const std::wstring& remoteFolder, int& taskNumber, bool noWait,
                     long finishedEntries);
    int downLoadFolder(const std::wstring& server, int port, const std::wstring& winUser,
                       const std::wstring& winUserPwd, const std::wstring& remoteFolder,
                       const std::wstring& localFolder, int& taskNumber, bool noWait,
                       long finishedEntries);

    // Error state. GetLastError hands out a new[]-allocated copy of the text
    // (release it with delete[]) and returns the number.
    long GetLastError(wchar_t*& out);
    std::wstring GetLastError1();
    long GetErrorNumber();
    long GetDataPort();
    // The record of a task of this object, or null. Valid until Release.
    const CLSS* GetLoadState(long task);

private:
    std::wstring GetRemoteDirectoryListing(const std::wstring& server, int port,
                                           const std::wstring& winUser,
                                           const std::wstring& winUserPwd,
                                           const std::wstring& path, int fileList);
    int GetRemoteFolderInfo(const std::wstring& server, int port, const std::wstring& winUser,
                            const std::wstring& winUserPwd, const std::wstring& path,
                            std::wstring& answer);
    int downLoadFolderEx(const std::wstring& server, int port, const std::wstring& winUser,
                         const std::wstring& winUserPwd, const std::wstring& localFolder,
                         RADOZEZ::UQXmlNode& element, std::list<long>& taskNumbers, bool noWait);

    // Kept behind pointers so that this header needs the standard library
    // alone; both are always present.
    std::unique_ptr<CCmdChannel> channel;
    std::unique_ptr<CVELK_DTP> transfers;
    std::wstring lastErrorText;
    int32_t lastErrorNumber;
    int32_t dataPort;

    friend struct ClientInternals;
};

}  // namespace VELK
