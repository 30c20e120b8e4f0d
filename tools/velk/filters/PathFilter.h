// Which entries of a tree a transfer or a sync leaves alone: rsync's
// include and exclude rules, the first that matches deciding.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velk_cli {

class PathFilter {
public:
    enum class Kind { Include, Exclude };

    // One rule as given to --include or --exclude. A pattern that begins
    // with "+ " or "- " is of that kind whatever the option, as in rsync.
    // False for a pattern longer than any path (kMaxPattern).
    bool Add(Kind kind, const std::string& pattern);
    static constexpr size_t kMaxPattern = 4096;
    // A rule per line of a file; blank lines and lines that begin with '#'
    // or ';' are skipped. False with the reason when it cannot be read.
    bool AddFile(Kind kind, const std::string& path, std::string& reason);

    bool empty() const { return rules_.empty(); }

    // Whether the entry at relative ("a/b.txt", from the tree's top, '/'
    // between names) is left out. A walk asks for a folder before it
    // enters it: what a hidden folder holds is never asked about.
    bool Hides(const std::string& relative, bool folder) const;

private:
    struct Rule {
        Kind kind;
        std::string pattern;     // without the leading '/' and the trailing '/'
        bool anchored = false;   // matched against the whole path
        bool wholePath = false;  // holds '/' or "**": matched against trailing components
        bool foldersOnly = false;
    };
    static bool Matches(const Rule& rule, const std::string& relative, bool folder);
    std::vector<Rule> rules_;
};

// The wildcard match of rsync's patterns: '*' and '?' stop at '/', "**"
// does not, "[...]" is a class of one character, '\' quotes the next one.
bool WildMatch(const std::string& pattern, const std::string& text);

}  // namespace velk_cli
