// The library's calls on one client object with the settings it logs in
// with filled in, so that no command passes the server, port, user and
// password by hand; and the one listing of a remote folder (dir for its
// folders, listFile for its files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/ConnectionSettings.h"

namespace VELK {
class CVELK_Cmd;
}

namespace velk_cli {

struct RemoteEntry {
    std::wstring path;  // full remote path
    bool folder = false;
    int64_t size = -1;
    int64_t modified = -1;  // seconds since 1970 UTC, -1 unknown
};

enum class Want { Files, Folders, Both };

class ServerCalls {
public:
    // Both must outlive the calls.
    ServerCalls(VELK::CVELK_Cmd& client, const Connection& connection) : client_(&client), c_(&connection) {}

    VELK::CVELK_Cmd& client() const { return *client_; }
    const Connection& connection() const { return *c_; }

    // The server's answers unchanged; empty with an error number on failure.
    std::wstring ListDisks() const;
    std::wstring ListFolders(const std::wstring& folder) const;
    std::wstring ListFiles(const std::wstring& folder) const;
    int FolderSize(const std::wstring& path, std::wstring& answer) const;
    // The server's digest of a file ("<hex> <bytes>"); algorithm "sha256" or "md5".
    int FileHash(const std::wstring& path, const std::wstring& algorithm, std::wstring& answer) const;
    // One page of the tree listing below folder (see CVELK_Cmd::listTree).
    int ListTree(const std::wstring& folder, const std::wstring& after, std::wstring& answer) const;
    // A listing call returns empty text on failure and on an empty answer;
    // the error number tells them apart.
    bool Failed(const std::wstring& answer) const;

    // The answers of one folder's listings (folders first), as the server
    // wrote them. False with the error state set when one failed.
    bool ListingAnswers(const std::wstring& folder, Want want, std::vector<std::wstring>& answers) const;
    // The entries of one folder. False after the failure was reported;
    // quiet: false without a word, and nothing of the session is touched
    // (helper threads list quietly).
    bool ListFolder(const std::wstring& folder, Want want, std::vector<RemoteEntry>& out,
                    bool quiet = false) const;

    // 0, or -1 with the error state set.
    int MakeFolder(const std::wstring& path) const;
    // document: a folder-tree document (VELK::FolderTreeDocument).
    int MakeFolders(const std::wstring& document) const;
    int RemoveFolder(const std::wstring& path) const;
    int DeleteFile(const std::wstring& path) const;
    int Rename(const std::wstring& path, const std::wstring& newName, bool folder) const;
    // Server-side copy of a file or a folder tree to destination.
    int Copy(const std::wstring& source, const std::wstring& destination, bool folder) const;

    // Transfers started without waiting; task names the record.
    int StartUpload(const std::wstring& localFile, const std::wstring& remoteFile, int& task) const;
    int StartDownload(const std::wstring& remoteFile, const std::wstring& localFolder,
                      const std::wstring& localName, int& task) const;
    int StartFolderUpload(const std::wstring& localFolder, const std::wstring& remoteFolder, long finished,
                          int& task) const;
    int StartFolderDownload(const std::wstring& remoteFolder, const std::wstring& localFolder, long finished,
                            int& task) const;

private:
    VELK::CVELK_Cmd* client_;
    const Connection* c_;
};

}  // namespace velk_cli
