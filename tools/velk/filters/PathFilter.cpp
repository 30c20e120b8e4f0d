#include "filters/PathFilter.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk_cli {

namespace {

// A filter file larger than this is no list of patterns (/dev/zero, a
// wrong file): reading stops with an error rather than running on.
constexpr size_t kMaxFilterFile = 4 << 20;

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// The length of the bracket expression at p ("[...]"), or 0 when it is not
// closed (the '[' is then an ordinary character).
size_t ClassLength(const char* p) {
    size_t i = 1;
    if (p[i] == '!' || p[i] == '^') ++i;
    if (p[i] == ']') ++i;  // a ']' first is one of the class
    for (; p[i]; ++i) {
        if (p[i] == '[' && p[i + 1] == ':') {
            const char* end = std::strstr(p + i + 2, ":]");
            if (!end) return 0;
            i = static_cast<size_t>(end - p) + 1;
        } else if (p[i] == ']') {
            return i + 1;
        }
    }
    return 0;
}

// The bytes of the UTF-8 character at text.
size_t CharLength(const char* text) {
    const auto c = static_cast<unsigned char>(*text);
    size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    for (size_t i = 1; i < n; ++i)
        if (!text[i]) return i;
    return n;
}

// As rsync's and git's wildmatch: a '*' that meets a '/' gives up back to
// the last "**", and a pattern that runs past the text's end gives up
// entirely, which keeps the backtracking of many stars bounded.
Wild Match(const char* p, const char* text) {
    for (; *p; ++p) {
        if (!*text && *p != '*') return Wild::AbortAll;
        switch (*p) {
        case '\\':
            if (p[1]) ++p;
            if (*text != *p) return Wild::NoMatch;
            ++text;
            break;
        case '?':
            if (*text == '/') return Wild::NoMatch;
            text += CharLength(text);
            break;
        case '*': {
            const bool crossesSlash = p[1] == '*';
            while (p[1] == '*') ++p;
            ++p;
            if (!*p) return !crossesSlash && std::strchr(text, '/') ? Wild::AbortToStarStar : Wild::Match;
            for (; *text; ++text) {
                Wild m = Match(p, text);
                if (m != Wild::NoMatch) {
                    if (!crossesSlash || m != Wild::AbortToStarStar) return m;
                } else if (!crossesSlash && *text == '/') {
                    return Wild::AbortToStarStar;
                }
            }
            return Wild::AbortAll;
        }
        case '[': {
            if (size_t length = ClassLength(p)) {
                if (*text == '/') return Wild::NoMatch;
                const size_t n = CharLength(text);
                const std::string one(text, n), set(p, length);
                if (fnmatch(set.c_str(), one.c_str(), FNM_PATHNAME) != 0) return Wild::NoMatch;
                text += n;
                p += length - 1;
                break;
            }
            [[fallthrough]];
        }
        default:
            if (*text != *p) return Wild::NoMatch;
            ++text;
        }
    }
    return *text ? Wild::NoMatch : Wild::Match;
}

}  // namespace

bool WildMatch(const std::string& pattern, const std::string& text) {
    return Match(pattern.c_str(), text.c_str()) == Wild::Match;
}

bool PathFilter::Add(Kind kind, const std::string& given) {
    // The match recurses once a star: a bound on the pattern bounds the depth.
    if (given.size() > kMaxPattern) return false;
    std::string pattern = given;
    if (pattern.size() >= 2 && (pattern[0] == '+' || pattern[0] == '-') && pattern[1] == ' ') {
        kind = pattern[0] == '+' ? Kind::Include : Kind::Exclude;
        pattern.erase(0, 2);
    }
    // "dir/***": the folder, and all it holds.
    const bool andBelow = pattern.size() > 4 && pattern.compare(pattern.size() - 4, 4, "/***") == 0;
    if (andBelow) pattern.resize(pattern.size() - 3);
    Rule rule{kind, "", false, false, false};
    while (pattern.size() > 1 && pattern.back() == '/') {
        rule.foldersOnly = true;
        pattern.pop_back();
    }
    // Unanchored, a leading "**/" may also stand for no folder at all.
    const bool atTopToo = pattern.rfind("**/", 0) == 0;
    if (!pattern.empty() && pattern[0] == '/') {
        rule.anchored = true;
        pattern.erase(0, pattern.find_first_not_of('/'));
    }
    if (pattern.empty()) return true;  // nothing it could match
    rule.wholePath = andBelow || pattern.find('/') != std::string::npos || pattern.find("**") != std::string::npos;
    rule.pattern = pattern;
    // A rule that matches either of two ways is two rules of its kind side
    // by side: the first match decides alike.
    std::vector<Rule> ways = {rule};
    if (andBelow) {
        Rule below = rule;
        below.pattern += "/**";
        below.foldersOnly = false;
        ways.push_back(std::move(below));
    }
    for (const Rule& way : ways) {
        rules_.push_back(way);
        if (!atTopToo) continue;
        Rule top = way;
        top.pattern.erase(0, 3);
        top.anchored = true;
        rules_.push_back(std::move(top));
    }
    return true;
}

bool PathFilter::AddFile(Kind kind, const std::string& path, std::string& reason) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);  // a folder: "Is a directory"
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxFilterFile) {
            reason = "larger than " + std::to_string(kMaxFilterFile >> 20) + " MiB, no list of patterns";
            close(fd);
            return false;
        }
    }
    close(fd);
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++number;
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#' || line[0] == ';') continue;
        if (!Add(kind, line)) {
            reason = "line " + std::to_string(number) + " is longer than any path (" + std::to_string(kMaxPattern) +
                     " bytes)";
            return false;
        }
    }
    return true;
}

bool PathFilter::Matches(const Rule& rule, const std::string& relative, bool folder) {
    if (rule.foldersOnly && !folder) return false;
    if (rule.anchored) return WildMatch(rule.pattern, relative);
    if (!rule.wholePath) return WildMatch(rule.pattern, relative.substr(relative.find_last_of('/') + 1));
    // Unanchored with a '/': the pattern may begin at any name of the path.
    for (size_t at = 0;;) {
        if (WildMatch(rule.pattern, relative.substr(at))) return true;
        at = relative.find('/', at);
        if (at == std::string::npos) return false;
        ++at;
    }
}

bool PathFilter::Hides(const std::string& relative, bool folder) const {
    for (const Rule& rule : rules_)
        if (Matches(rule, relative, folder)) return rule.kind == Kind::Exclude;
    return false;
}

}  // namespace velk_cli
