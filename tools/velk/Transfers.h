// Running a transfer: start it without waiting, poll its record, show the
// progress, stop cleanly on Ctrl-C, retry what broke on the way, and keep
// the resume record of folder transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ConnectionSettings.h"
#include "ProgressView.h"
#include "TreeParts.h"

namespace velk_cli {

class ClientHandle;

enum class TransferKind { PutFile, GetFile, PutTree, GetTree };

struct TransferRequest {
    TransferKind kind = TransferKind::PutFile;
    // PutFile: the local file; GetFile: the local folder; trees: the local folder.
    std::wstring local;
    // GetFile: the local file name (empty: the remote file's name).
    std::wstring localName;
    std::wstring remote;
    std::string label;          // what the progress line calls it
    std::string resumeKeyLocal; // absolute local path, for the resume key
    std::string remoteText;
    std::string localFileText;  // GetFile: the local file that receives it (its final name)
    // GetFile: the remote file as its listing showed it (-1: unknown); a
    // download resumes only while both stay as they were.
    int64_t remoteSize = -1;
    int64_t remoteModified = -1;
    // Nothing to keep for a later run: standard input or output, or a
    // sync (which finds what is left by comparing both ends again).
    bool stream = false;
    // Trees: the top at both ends when it is not the default (put -r:
    // REMOTE\<label>; get -r: LOCAL/<name of the remote folder>).
    std::wstring remoteTop;
    std::string localTop;
    // The summary line at the end (sync says its own).
    bool summary = true;
    // Trees: the digest of the tree's names, sizes and times at the start.
    std::string treeDigest;
    // Trees: how many parts move side by side (1: the tree as one task),
    // and the tree's files and folders, relative to its top, to cut it by.
    // PutFile: the one file, with an empty relative path, as it was read.
    int jobs = 1;
    std::vector<TreeFile> treeFiles;
    std::vector<std::string> treeFolders;
    // put -r: what the walk leaves out, named in the summary; what cannot
    // be sent (each a whole message), failures of the run; the folders
    // whose entries go one by one (see SplitTree).
    std::vector<std::string> leftOut;
    std::vector<std::string> refused;
    std::vector<std::string> mustOpen;
    // Runs once everything arrived, before the summary; false (after
    // saying why) makes the transfer a failure.
    std::function<bool()> complete;
    bool resume = false;
    int retries = 0;
    double retryWaitSeconds = 1.0;
    ProgressMode mode = ProgressMode::Lines;
    int64_t knownTotal = -1;    // a single upload knows its size before it starts
    int32_t filesTotal = -1;    // a tree upload knows how many files it holds
    int64_t treeBytes = -1;     // and how many bytes
    // Where the progress and the summary go: standard error when standard
    // output carries the file itself (get REMOTE -).
    int outFd = 1;
};

// The exit status: 0 everything moved, 1 failed (message on stderr),
// 130 stopped by Ctrl-C (or SIGTERM).
int RunTransfer(ClientHandle& client, const Connection& connection, const TransferRequest& request);

// The key under which the record of a transfer is kept: a single upload is
// keyed by its remote file, a single download by its local one, so that the
// record tells whether the other end is still the same file.
std::string ResumeKey(const Connection& connection, const TransferRequest& request);

}  // namespace velk_cli
