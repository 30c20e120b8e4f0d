// Contents compared rather than sizes and times: each local file hashed
// here and its remote counterpart hashed by the server (velk-server's hash
// command), several pairs at once on helper connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk_cli {

class Session;

struct ContentPair {
    std::string local;   // a local file's path
    std::wstring remote; // the remote file's full path
    int64_t size = -1;   // as listed; -1 when not known
};

enum class ContentVerdict { kSame, kDiffers, kFailed };

struct ContentResult {
    ContentVerdict verdict = ContentVerdict::kFailed;
    std::string failure;  // kFailed: a whole message, naming the file
};

// The verdict of every pair, in their order, hashing on up to lanes
// command connections at once. False after saying that checking contents
// needs a newer velk-server, when the server does not know the hash
// command; out is then incomplete.
bool CompareContents(Session& session, const std::vector<ContentPair>& pairs, int lanes,
                     std::vector<ContentResult>& out);

}  // namespace velk_cli
