// A remote folder's entries as velk works with them: patterns of the last
// component expanded against them, and whole trees walked folder by folder.
#pragma once

#include <string>
#include <vector>

#include "session/ServerCalls.h"

namespace velk_cli {

class PathFilter;
class Session;

// path itself when its last component has no pattern (folder unknown:
// the caller's command decides), else every entry of its folder that
// matches, in name order. False (reported) when the listing fails or the
// pattern matches nothing.
bool ExpandRemote(const ServerCalls& calls, const std::wstring& path, Want want,
                  std::vector<RemoteEntry>& out);

// Every file below folder, with its path relative to folder ("a\b.txt"),
// and every folder (relative too), names that begin with a dot too. False
// (reported) on a failed listing. lanes > 1: folders are listed on that
// many command connections at once (the session's and helpers of its own).
// What filter hides is left out, named in hidden when given; a hidden
// folder is not listed. treePages, when given: the pages of the server's
// tree listing the walk took (a round trip each), 0 when it went folder
// by folder.
bool WalkRemoteTree(Session& session, const std::wstring& folder,
                    std::vector<RemoteEntry>& files, std::vector<std::wstring>& folders, int lanes = 1,
                    const PathFilter* filter = nullptr, std::vector<std::wstring>* hidden = nullptr,
                    size_t* treePages = nullptr);

}  // namespace velk_cli
