#include "session/RemoteNames.h"

#include <algorithm>
#include <vector>

namespace velk_cli {

std::wstring NormaliseRemote(const std::wstring& path) {
    std::wstring drive;
    std::wstring rest = path;
    if (path.size() >= 2 && path[1] == L':') {
        drive = path.substr(0, 2);
        rest = path.substr(2);
    }
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) end = rest.size();
        std::wstring part = rest.substr(start, end - start);
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::wstring out = drive;
    for (const std::wstring& part : parts) out += L"\\" + part;
    if (out.size() == drive.size()) out += L"\\";
    return out;
}

std::wstring RemoteLeaf(const std::wstring& path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    size_t cut = trimmed.rfind(L'\\');
    return cut == std::wstring::npos ? trimmed : trimmed.substr(cut + 1);
}

std::wstring RemoteParent(const std::wstring& path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    size_t cut = trimmed.rfind(L'\\');
    if (cut == std::wstring::npos) return L"";
    // "D:\a" has the root "D:\" as its folder; "D:\a\\b" has "D:\a".
    std::wstring parent = trimmed.substr(0, cut + 1);
    while (parent.size() > 3 && parent.back() == L'\\') parent.pop_back();
    if (parent.size() > 1 && parent.back() == L'\\' && !(parent.size() == 3 && parent[1] == L':'))
        parent.pop_back();
    return parent;
}

bool FitsLocalFolder(const std::wstring& name) {
    static const std::wstring kNever(L"/\\\0", 3);
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(kNever) == std::wstring::npos;
}

std::wstring RemoteJoin(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    return folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

std::wstring WithRemoteSeparators(std::wstring path) {
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

std::string WithLocalSeparators(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool HasPattern(const std::wstring& text) { return text.find_first_of(L"*?[") != std::wstring::npos; }

namespace {

// One "[...]" set at pattern[p] (just after "["): whether c is in it, and
// where the set ends. A "[" without its "]" is an ordinary character.
bool MatchSet(const std::wstring& pattern, size_t& p, wchar_t c, bool& valid) {
    size_t i = p;
    bool negate = i < pattern.size() && (pattern[i] == L'!' || pattern[i] == L'^');
    if (negate) ++i;
    bool found = false;
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != L']')) {
        first = false;
        wchar_t low = pattern[i];
        if (i + 2 < pattern.size() && pattern[i + 1] == L'-' && pattern[i + 2] != L']') {
            if (c >= low && c <= pattern[i + 2]) found = true;
            i += 3;
        } else {
            if (c == low) found = true;
            ++i;
        }
    }
    valid = i < pattern.size();
    if (valid) p = i + 1;
    return found != negate;
}

}  // namespace

bool MatchPattern(const std::wstring& pattern, const std::wstring& name) {
    // Iterative, with one point to return to after the last "*": linear in
    // practice and no recursion on hostile patterns.
    size_t p = 0, n = 0, starP = std::wstring::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            wchar_t c = pattern[p];
            if (c == L'*') {
                starP = p++;
                starN = n;
                continue;
            }
            if (c == L'?') {
                ++p;
                ++n;
                continue;
            }
            if (c == L'[') {
                size_t q = p + 1;
                bool valid = false;
                bool in = MatchSet(pattern, q, name[n], valid);
                if (valid) {
                    if (in) {
                        p = q;
                        ++n;
                        continue;
                    }
                } else if (name[n] == L'[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else if (c == name[n]) {
                ++p;
                ++n;
                continue;
            }
        }
        if (starP == std::wstring::npos) return false;
        p = starP + 1;
        n = ++starN;
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

}  // namespace velk_cli

namespace velk_cli {

std::vector<size_t> SelectByPattern(const std::wstring& pattern, const std::vector<std::wstring>& names) {
    std::vector<size_t> selected;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == pattern) selected.push_back(i);
    if (!selected.empty()) return selected;
    for (size_t i = 0; i < names.size(); ++i)
        if (MatchPattern(pattern, names[i])) selected.push_back(i);
    return selected;
}

}  // namespace velk_cli
