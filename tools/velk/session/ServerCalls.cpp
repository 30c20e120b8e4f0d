/*
 * Puts the connection's server, port, user and password in front of the library's remote calls and
 * hands the results back. A folder listing takes a longer path: ListFolder asks for folders and
 * then files, Take tells an empty answer from a failed one and parses the text, and Append turns
 * the parsed entries into full remote paths. The object holds only pointers, so the connection's
 * values are read afresh at each call. The error number belongs to the client, not to an answer,
 * so it has to be read before the same client makes another call.
 */
#include "session/ServerCalls.h"

#include <optional>

#include "VELK_Cmd.h"
#include "session/RemoteNames.h"
#include "session/Session.h"
#include "view/Listing.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// A folder's listing as entries, in the listing's order.
void Append(const std::wstring& folder, const std::vector<ListingEntry>& entries, bool folders,
            std::vector<RemoteEntry>& out) {
    // Entries are added behind what out already holds, which is how a listing of both kinds ends
    // up with the folders before the files.
    for (const ListingEntry& e : entries) {
        RemoteEntry entry;
        entry.path = RemoteJoin(folder, FromUtf8(e.name));
        entry.folder = folders;
        entry.size = e.size;
        entry.modified = e.modifiedEpoch;
        out.push_back(std::move(entry));
    }
}

// Takes one answer in. Empty text with error number 0 is a folder with nothing in it and succeeds;
// empty text with another number is a failed call; text that does not parse is an error of its
// own. out is unchanged in each of these cases, and quiet only drops the message, not the false
// result.
bool Take(VELK::CVELK_Cmd& client, const std::wstring& folder, const std::wstring& answer, bool folders,
          std::vector<RemoteEntry>& out, bool quiet) {
    if (answer.empty()) {
        if (client.GetErrorNumber() == 0) return true;
        if (!quiet) LibraryFailure(client);
        return false;
    }
    std::optional<std::vector<ListingEntry>> entries = ParseListing(ToUtf8(answer));
    if (!entries) {
        if (!quiet) ReportError("the server's answer for " + OneLine(folder) + " is not a listing");
        return false;
    }
    Append(folder, *entries, folders, out);
    return true;
}

}  // namespace

std::wstring ServerCalls::ListDisks() const { return client_->listdisk(c_->server, c_->port, c_->user, c_->password); }

// Asks for the subfolders alone; ListFiles is the other half, and a full listing needs both calls.
std::wstring ServerCalls::ListFolders(const std::wstring& folder) const {
    return client_->dir(c_->server, c_->port, c_->user, c_->password, folder);
}

std::wstring ServerCalls::ListFiles(const std::wstring& folder) const {
    return client_->listFile(c_->server, c_->port, c_->user, c_->password, folder);
}

// Unlike the listing calls, the returned int carries the outcome and the text comes back through
// answer, so Failed is not the test to use here.
int ServerCalls::FolderSize(const std::wstring& path, std::wstring& answer) const {
    return client_->folderSize(c_->server, c_->port, c_->user, c_->password, path, answer);
}

int ServerCalls::FileHash(const std::wstring& path, const std::wstring& algorithm, std::wstring& answer) const {
    return client_->fileHash(c_->server, c_->port, c_->user, c_->password, path, algorithm, 0, -1, answer);
}

int ServerCalls::ListTree(const std::wstring& folder, const std::wstring& after, std::wstring& answer) const {
    return client_->listTree(c_->server, c_->port, c_->user, c_->password, folder, after, answer);
}

// Ask this straight after the call that gave answer: a later call on the same client may change
// the number it reads.
bool ServerCalls::Failed(const std::wstring& answer) const { return answer.empty() && client_->GetErrorNumber() != 0; }

bool ServerCalls::ListingAnswers(const std::wstring& folder, Want want,
                                 std::vector<std::wstring>& answers) const {
    // emplace_back returns the stored element, so the answer is kept and tested in one step,
    // before the next call can replace the error number. An answer that failed therefore stays in
    // answers as an empty last element. Want::Both passes both tests and yields two elements, even
    // for an empty folder.
    if (want != Want::Files && Failed(answers.emplace_back(ListFolders(folder)))) return false;
    if (want != Want::Folders && Failed(answers.emplace_back(ListFiles(folder)))) return false;
    return true;
}

bool ServerCalls::ListFolder(const std::wstring& folder, Want want, std::vector<RemoteEntry>& out,
                             bool quiet) const {
    // The listing is fetched as an argument, so Take reads the error number that this very call
    // left. When the folders succeed and the files then fail, out keeps the folders, and a caller
    // that gets false must not take it for a full listing.
    if (want != Want::Files && !Take(*client_, folder, ListFolders(folder), true, out, quiet)) return false;
    if (want != Want::Folders && !Take(*client_, folder, ListFiles(folder), false, out, quiet)) return false;
    // Quiet listings run on helper threads too: the session is the caller's.
    if (!quiet) NoteAnswer();
    return true;
}

// The last argument tells mk how to read the text before it: false for a single path, true for the
// folder-tree document of MakeFolders.
int ServerCalls::MakeFolder(const std::wstring& path) const {
    return client_->mk(c_->server, c_->port, c_->user, c_->password, path, false);
}

int ServerCalls::MakeFolders(const std::wstring& document) const {
    return client_->mk(c_->server, c_->port, c_->user, c_->password, document, true);
}

int ServerCalls::RemoveFolder(const std::wstring& path) const {
    return client_->rm(c_->server, c_->port, c_->user, c_->password, path);
}

int ServerCalls::DeleteFile(const std::wstring& path) const {
    return client_->delFile(c_->server, c_->port, c_->user, c_->password, path);
}

// The caller has to know whether path is a folder; the flag alone picks the library call, and
// nothing here checks it.
int ServerCalls::Rename(const std::wstring& path, const std::wstring& newName, bool folder) const {
    return folder ? client_->renameFolder(c_->server, c_->port, c_->user, c_->password, path, newName)
                  : client_->renameFile(c_->server, c_->port, c_->user, c_->password, path, newName);
}

// Callers give source first for both kinds. With source A and destination B, a file copy passes on
// A, B and a folder copy passes on B, A.
int ServerCalls::Copy(const std::wstring& source, const std::wstring& destination, bool folder) const {
    // The library's two copies take their paths in opposite orders.
    return folder ? client_->copyFolder(c_->server, c_->port, c_->user, c_->password, destination, source)
                  : client_->copy(c_->server, c_->port, c_->user, c_->password, source, destination);
}

int ServerCalls::StartUpload(const std::wstring& localFile, const std::wstring& remoteFile, int& task) const {
    return client_->upload(c_->server, c_->port, c_->user, c_->password, localFile, remoteFile, task, true);
}

// The local target is passed as folder and name apart, while StartUpload takes its remote target
// as one full path.
int ServerCalls::StartDownload(const std::wstring& remoteFile, const std::wstring& localFolder,
                               const std::wstring& localName, int& task) const {
    return client_->download(c_->server, c_->port, c_->user, c_->password, remoteFile, localFolder, localName,
                             task, true);
}

// finished comes before task here but last in the library's call, behind the flag; keep the two
// orders apart when changing either.
int ServerCalls::StartFolderUpload(const std::wstring& localFolder, const std::wstring& remoteFolder,
                                   long finished, int& task) const {
    return client_->upLoadFolder(c_->server, c_->port, c_->user, c_->password, localFolder, remoteFolder, task,
                                 true, finished);
}

int ServerCalls::StartFolderDownload(const std::wstring& remoteFolder, const std::wstring& localFolder,
                                     long finished, int& task) const {
    return client_->downLoadFolder(c_->server, c_->port, c_->user, c_->password, remoteFolder, localFolder,
                                   task, true, finished);
}

}  // namespace velk_cli
