// The CLI's own record of an unfinished transfer. For a folder: how many
// entries of the tree were finished, so that "--resume" can hand that number
// to the library (which skips those entries), a lower bound of their bytes,
// so that the progress shown on resume starts where it stopped, and a digest
// of the tree as it was. For a single file: what both ends held when it
// began (identity), so that a resume never joins two different files. One
// small file per transfer under $XDG_STATE_HOME/velk (or
// ~/.local/state/velk), named by a hash of the transfer's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk_cli {

// What a record was written for, so that a resume never joins two
// different things. A tree: the digest of its names, sizes and times.
struct TreeIdentity {
    std::string digest;
    bool operator==(const TreeIdentity&) const = default;
};
// A single download: the remote file as it was listed, and the staging file
// it went into (LocalIdentity; empty: none yet).
struct DownloadIdentity {
    std::string remote;  // in its normal form
    int64_t size = -1;
    int64_t modified = -1;
    std::string part;
    bool operator==(const DownloadIdentity&) const = default;
};
// A single upload: the session text it logs in with (the server resumes
// only for that one), and the local file it read (path and LocalIdentity).
struct UploadIdentity {
    std::string session;
    std::string local;
    std::string file;
    bool operator==(const UploadIdentity&) const = default;
};
using ResumeIdentity = std::variant<std::monostate, TreeIdentity, DownloadIdentity, UploadIdentity>;

// The one text form of an identity, as records keep it (and have kept it:
// records of earlier versions read back the same).
std::string FormatIdentity(const ResumeIdentity& identity);
// Nothing (monostate) for an empty or malformed text.
ResumeIdentity ParseIdentity(const std::string& text);

// One part of a tree that moves in parts: how far it got.
struct PartProgress {
    char kind = 'd';       // 'd' a folder task, 'f' a single file
    std::string relative;  // the part's path in the tree
    int32_t finished = 0;  // its leading entries that arrived
    int64_t bytes = 0;     // a lower bound of their bytes
    bool done = false;
};

struct ResumePoint {
    // A tree in parts: the sum over the parts.
    int32_t finished = 0;
    int64_t bytes = 0;
    // The tree as it was: its bytes and (uploads) its files, so that a
    // tree that changed meanwhile is not resumed by a count that no longer
    // names the same entries. -1: unknown.
    int64_t treeBytes = -1;
    int32_t treeFiles = -1;
    // What the record was written for.
    ResumeIdentity identity;
    // A tree that moves in parts: the part size it was cut with (0: one
    // task), and each part's progress.
    int32_t partSize = 0;
    std::vector<PartProgress> parts;
};

class ResumeState {
public:
    explicit ResumeState(std::string key, std::string folder = DefaultFolder());

    // Nothing when there is no record, or it belongs to another key (a hash
    // collision) or cannot be read.
    std::optional<ResumePoint> Load() const;
    // Replaces the record in one rename, so that an interruption at any
    // moment leaves the old or the new record, never half of one.
    bool Save(const ResumePoint& point) const;
    void Remove() const;

    const std::string& path() const { return path_; }

    static std::string DefaultFolder();
    // The 64-bit hash that names a record, as 16 hex digits.
    static std::string KeyHash(const std::string& key);

private:
    std::string key_;
    std::string folder_;
    std::string path_;
};

// A digest of a tree's entries ("path\tsize\tmtime" each), independent of
// their order, for ResumePoint::identity.
std::string TreeDigest(std::vector<std::string> entries);

// Writes text to a temporary file beside path and renames it over path, so
// that an interruption leaves the old or the new file, never half of one.
bool ReplaceFile(const std::string& path, const std::string& text);

}  // namespace velk_cli
