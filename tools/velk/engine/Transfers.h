// Running a transfer: start it without waiting, watch its tasks, show the
// progress, stop cleanly on Ctrl-C, retry what broke on the way, and keep
// the resume record. Every kind runs on the one engine: a single file is a
// run of one part, a tree a run of many.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/TreeParts.h"
#include "settings/ConnectionSettings.h"
#include "view/ProgressView.h"

namespace velk_cli {

class Session;
struct TransferReport;

// put FILE REMOTE: remote is the remote file.
struct FileUpload {
    std::string path;  // the local file, absolute (/proc/self/fd/N: standard input)
    TreeFile read;     // its size and times when it was chosen (relative empty)
};

// get REMOTE FILE: remote is the remote file.
struct FileDownload {
    std::string path;  // the local file it becomes, by its final name
    // The remote file as its listing showed it (-1: unknown); a download
    // resumes only while both stay as they were.
    int64_t remoteSize = -1;
    int64_t remoteModified = -1;
};

// What both tree kinds hold: the tree's entries, relative to its top, as
// its walk found them.
struct TreeMove {
    // put -r: the local tree; get -r: the local folder it goes into.
    std::string local;
    std::string digest;  // of the tree's names, sizes and times at the start
    std::vector<TreeFile> files;
    std::vector<std::string> folders;
    int64_t bytes = -1;  // -1: unknown before the tasks say
    // put -r: what the walk leaves out, named in the summary; what cannot
    // be sent (each a whole message), failures of the run; the folders
    // whose entries go one by one (see SplitTree).
    std::vector<std::string> leftOut;
    std::vector<std::string> refused;
    std::vector<std::string> mustOpen;
    // The top at both ends when it is not the default (put -r:
    // REMOTE\<label>; get -r: LOCAL/<name of the remote folder>).
    std::wstring remoteTop;
    std::string localTop;
    // get -r: a lower bound of the round trip, from the time of the walk of
    // the remote tree (0: none known).
    double walkRoundTrip = 0;
};
// put -r TREE REMOTE: remote is the remote folder the tree goes into.
struct TreeUpload : TreeMove {};
// get -r REMOTE LOCAL: remote is the remote tree.
struct TreeDownload : TreeMove {};

// In the order of the variant below.
enum class TransferKind { PutFile, GetFile, PutTree, GetTree };

struct TransferRequest {
    std::variant<FileUpload, FileDownload, TreeUpload, TreeDownload> what;
    std::wstring remote;
    std::string label;  // what the progress line calls it
    // Nothing to keep for a later run: standard input or output, or a
    // sync (which finds what is left by comparing both ends again).
    bool stream = false;
    // Trees: continue from the record (--resume); how many parts move
    // side by side (1: the tree as one task).
    bool resume = false;
    int jobs = 1;
    bool jobsGiven = false;  // -j was given: a long link changes the cut only
    // The command connections of the jobs, fewer when lanes share them (0:
    // one a job).
    int connections = 0;
    ProgressMode mode = ProgressMode::Lines;
    // Where the progress and the summary go: standard error when standard
    // output carries the file itself (get REMOTE -).
    int outFd = 1;
    bool summary = true;  // the summary line at the end (sync says its own)
    // -v: a line for each file once it arrived (on outFd).
    bool verbose = false;
    // --json: what arrived and what failed, by name.
    TransferReport* report = nullptr;
    // Runs once everything arrived, before the summary; false (after
    // saying why) makes the transfer a failure.
    std::function<bool()> complete;

    TransferKind kind() const { return static_cast<TransferKind>(what.index()); }
    // The tree of a tree kind, or null.
    const TreeMove* tree() const;
};

// The exit status: 0 everything moved, 1 failed (message on stderr;
// RefinedExit tells more), kExitPartial some files of a tree failed, 130
// stopped by Ctrl-C (or SIGTERM). A broken part is tried again as the
// session's retry policy says.
int RunTransfer(Session& session, const TransferRequest& request);

// The key under which the record of a transfer is kept: a single upload is
// keyed by its remote file, a single download by its local one, so that the
// record tells whether the other end is still the same file.
std::string ResumeKey(const Connection& connection, const TransferRequest& request);

// The digest of a local tree's files (names, sizes, modification times in
// ns) and folders, as its resume record keeps it.
std::string LocalTreeDigest(const std::vector<TreeFile>& files, const std::vector<std::string>& folders);

// The session text of a tree upload, on every lane. The server resumes a
// partial for the same user, size and session text: one text for one local
// tree (its digest) from one host, so that a repeat continues what the
// server holds, and another once a file changed, so that a file changed at
// its old size is never joined to the bytes of its old version.
std::string TreeSessionText(const TreeMove& tree);

}  // namespace velk_cli
