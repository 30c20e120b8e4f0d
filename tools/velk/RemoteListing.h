// A remote folder's entries as velk works with them: listed with dir and
// listFile, patterns of the last component expanded against them, and
// whole trees walked folder by folder.
#pragma once

#include <string>
#include <vector>

#include "ConnectionSettings.h"
#include "Listing.h"

namespace VELK {
class CVELK_Cmd;
}

namespace velk_cli {

struct RemoteEntry {
    std::wstring path;  // full remote path
    bool folder = false;
    int64_t size = -1;
    int64_t modified = -1;  // seconds since 1970 UTC, -1 unknown
};

enum class Want { Files, Folders, Both };

// The entries of one folder (dir for its folders, listFile for its files).
// False after the failure was reported; quiet: false without a word, and
// nothing of the session is touched (helper threads list quietly).
bool ListRemoteFolder(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& folder, Want want,
                      std::vector<RemoteEntry>& out, bool quiet = false);

// path itself when its last component has no pattern (folder unknown:
// the caller's command decides), else every entry of its folder that
// matches, in name order. False (reported) when the listing fails or the
// pattern matches nothing.
bool ExpandRemote(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& path, Want want,
                  std::vector<RemoteEntry>& out);

// Every file below folder, with its path relative to folder ("a\b.txt"),
// and every folder (relative too), names that begin with a dot too. False
// (reported) on a failed listing. lanes > 1: folders are listed on that
// many command connections at once (client's and helpers of its own).
bool WalkRemoteTree(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& folder,
                    std::vector<RemoteEntry>& files, std::vector<std::wstring>& folders, int lanes = 1);

}  // namespace velk_cli
