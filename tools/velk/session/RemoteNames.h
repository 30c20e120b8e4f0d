// Remote paths as text: Windows paths with "\" between components. Clean
// forms, the last component, and the patterns of the last component
// ("*", "?", "[...]") that velk expands against a folder's listing.
#pragma once

#include <string>
#include <vector>

namespace velk_cli {

// Resolves "." and ".." components and folds repeated separators; a
// drive's root keeps its separator ("D:\").
std::wstring NormaliseRemote(const std::wstring& path);

// The folder that holds path ("D:\a" for "D:\a\b.txt", "D:\" for "D:\a").
std::wstring RemoteParent(const std::wstring& path);
// The last component, without trailing separators.
std::wstring RemoteLeaf(const std::wstring& path);
// folder + "\" + name, with one separator.
std::wstring RemoteJoin(const std::wstring& folder, const std::wstring& name);

// A path typed with "/" (or a relative path of this machine) in remote
// form: every "/" becomes "\". No Windows name holds either character.
std::wstring WithRemoteSeparators(std::wstring path);
// A relative remote path in this machine's form: every "\" becomes "/".
std::string WithLocalSeparators(std::string path);

// Whether a name a listing gave can name an entry of a folder: not empty,
// not "." or "..", and without "/", "\" or a NUL. No Windows name breaks
// these; a listing that does cannot be taken into a local tree.
bool FitsLocalFolder(const std::wstring& name);

// Whether text holds a pattern character ("*", "?" or "[").
bool HasPattern(const std::wstring& text);
// Shell-style match of a whole name: "*" any run, "?" one character,
// "[abc]", "[a-z]" and "[!a]" (or "[^a]") one of a set. Names are matched
// case by case as the server keeps them; a "*" also matches a leading dot.
bool MatchPattern(const std::wstring& pattern, const std::wstring& name);
// The names (indices into names, in their order) that a path's last part
// selects: a name that is exactly that text is taken literally before the
// text is read as a pattern, so "[x].txt" names that file when it exists
// (and "x.txt" only when it does not). "[[]", "[*]" and "[?]" stand for
// the character itself.
std::vector<size_t> SelectByPattern(const std::wstring& pattern, const std::vector<std::wstring>& names);

}  // namespace velk_cli
