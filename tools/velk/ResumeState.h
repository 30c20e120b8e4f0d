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
#include <vector>

namespace velk_cli {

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
    // Single files: the identity text of both ends; trees: the digest of
    // the tree's names, sizes and modification times. Empty: none.
    std::string identity;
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
