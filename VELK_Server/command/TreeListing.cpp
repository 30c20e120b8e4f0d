/*
 * Builds one page of a tree listing as XML. ListTree hands a visitor to WalkEntries; the visitor
 * tracks the open folders, drops entries up to the continuation point and appends the rest to the
 * caller's string until a limit is reached. The stack of open folders must match the walk's
 * position, since the comparisons and the written paths are both built from it.
 */
#include "command/TreeListing.h"

#include <cerrno>
#include <charconv>
#include <vector>

#include "command/Documents.h"
#include "platform/CharacterSets.h"
#include "storage/Tree.h"
#include "xml/XmlEscape.h"

namespace VELK_Server {

namespace {

// "a/b/c" gives a, b, c; an empty path gives no names rather than one empty name, which ComesAfter
// relies on to let everything through.
std::vector<std::string> SplitRelative(const std::string& path) {
    std::vector<std::string> names;
    if (path.empty()) return names;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        names.push_back(path.substr(start, slash - start));
    names.push_back(path.substr(start));
    return names;
}

// True when the entry named by folders + name comes after `after` in a
// depth-first walk in name order: names compare as the walk sorts them,
// and a folder comes before everything below it.
bool ComesAfter(const std::vector<std::string>& folders, const std::string& name,
                const std::vector<std::string>& after) {
    // With after a/b: a/c follows because c > b, a/b/x because it is deeper, while a and a/b
    // itself do not.
    const size_t depth = folders.size() + 1;
    for (size_t i = 0; i < depth && i < after.size(); ++i) {
        const std::string& own = i < folders.size() ? folders[i] : name;
        if (own != after[i]) return own > after[i];
    }
    return depth > after.size();
}

class TreeListingWriter : public EntryVisitor {
public:
    TreeListingWriter(std::string& out, const std::string& after) : out_(out), after_(SplitRelative(after)) {}

    bool EnterFolder(const RemotePath&, const EntryInfo& entry) override {
        const bool fits = Entry(entry, true);
        // Pushed only after Entry has run, because Entry takes folders_ as the parents of the
        // entry it writes.
        folders_.push_back(entry.name);
        return fits;
    }
    bool LeaveFolder(const RemotePath&) override {
        folders_.pop_back();
        return true;
    }
    bool File(const RemotePath&, const EntryInfo& entry) override { return Entry(entry, false); }
    // A folder whose whole subtree came before the point a page continues
    // from is not read again.
    bool PassesOver(const EntryInfo& folder) override {
        // With after b/x, folder a is passed over, but b is entered although it was listed before,
        // since entries beyond x may remain in it.
        return !after_.empty() && !ComesAfter(folders_, folder.name, after_) && !OnTheWayTo(folder.name);
    }

    bool full = false;
    std::string last;  // the relative path of the last entry written

private:
    bool Entry(const EntryInfo& entry, bool folder) {
        if (!ComesAfter(folders_, entry.name, after_)) return true;
        // Checked before writing, so the text can exceed its limit by one entry, and full is set
        // only when a further entry is really due: a tree of exactly 25000 entries ends without a
        // more element. last still names the entry written before.
        if (entries_ == kMaxTreeListingEntries || out_.size() >= kMaxTreeListingText) {
            full = true;
            return false;
        }
        ++entries_;
        last.clear();
        for (const std::string& name : folders_) {
            last += name;
            last += '/';
        }
        last += entry.name;
        out_ += "<entry name=\"";
        RADOZEZ::AppendXmlEscaped(out_, entry.name);
        out_ += folder ? "\" type=\"folder\" size=\"" : "\" type=\"file\" size=\"";
        char digits[24];
        out_.append(digits, std::to_chars(digits, digits + sizeof digits, entry.size).ptr);
        // Consecutive entries with the same modification second reuse the formatted time;
        // timeValid_ keeps the initial 0 in lastSecond_ from matching a real time of 0.
        if (!timeValid_ || entry.modified.tv_sec != lastSecond_) {
            lastSecond_ = entry.modified.tv_sec;
            lastTime_ = IsoTime(entry.modified);
            timeValid_ = true;
        }
        out_ += "\" modified=\"";
        out_ += lastTime_;
        out_ += "\" path=\"";
        RADOZEZ::AppendXmlEscaped(out_, last);
        out_ += "\"/>";
        return true;
    }

    // True when folders_ + name leads to the entry after_ names.
    bool OnTheWayTo(const std::string& name) const {
        // Also true when folders_ + name is the after_ entry itself: if that is a folder, its
        // contents are still to come.
        if (folders_.size() + 1 > after_.size()) return false;
        for (size_t i = 0; i < folders_.size(); ++i)
            if (folders_[i] != after_[i]) return false;
        return after_[folders_.size()] == name;
    }

    std::string& out_;
    const std::vector<std::string> after_;
    std::vector<std::string> folders_;  // the open folders below the listed one
    size_t entries_ = 0;
    bool timeValid_ = false;
    time_t lastSecond_ = 0;
    std::string lastTime_;
};

}  // namespace

StorageError ListTree(const RemotePath& folder, const std::string& after, std::wstring& answer) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing kind=\"tree\" path=\"";
    RADOZEZ::AppendXmlEscaped(out, RADOZEZ::WideToUtf8(folder.text));
    out += "\">";
    TreeListingWriter writer(out, after);
    // A full page stops the walk by returning false from the visitor, so a failure reported with
    // full set is not treated as an error.
    if (StorageError failed = WalkEntries(folder, writer); failed && !writer.full) {
        if (failed.number == ENOTDIR) return StorageError::Refused(folder, "not a folder");
        return failed;
    }
    if (writer.full) {
        out += "<more path=\"";
        RADOZEZ::AppendXmlEscaped(out, writer.last);
        out += "\"/>";
    }
    out += "</listing>\n";
    // Assigned only on success; on an error the caller's answer stays untouched.
    answer = RADOZEZ::Utf8ToWide(out);
    return {};
}

}  // namespace VELK_Server
